package com.nuvani.core;

/** Where the phone's status comes from: the Android readers on a phone, the knobs in the simulator. */
public interface StatusProvider {
    /** A fresh record; called from the tunnel's loop thread, so it must not block for long. */
    PhoneStatus status();
}

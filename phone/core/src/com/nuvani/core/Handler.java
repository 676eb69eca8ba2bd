package com.nuvani.core;

import java.io.IOException;
import java.nio.channels.SelectionKey;

/** One connection's state machine on the tunnel loop; all calls come from the loop thread. */
interface Handler {
    void onReady(SelectionKey key) throws IOException;

    /** Called about four times a second; a handler past its deadline closes itself. */
    void onTimer(long nowMillis);

    /** Releases every channel; must be safe to call more than once. */
    void close();
}

package com.nuvani.core;

import java.io.IOException;
import java.net.InetAddress;

/**
 * Sends ICMP echo requests out over the phone's own network: the PC's pings go through the phone
 * like every other flow, so that they tell the truth about the far side. Calls block and come
 * from the tunnel's echo threads, never from its loop.
 */
public interface Pinger {
    /**
     * Sends one echo request carrying `payload` to `address` and waits up to `timeoutMillis` for
     * its reply: true when the reply came, false when none did in time.
     */
    boolean echo(InetAddress address, byte[] payload, int timeoutMillis) throws IOException;
}

package com.nuvani.sim;

import com.nuvani.core.Pinger;
import java.io.IOException;
import java.net.Inet6Address;
import java.net.InetAddress;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * The simulated phone's echo requests, sent by the system's ping: a JVM has no ICMP socket, and
 * the request must really cross the simulated mobile network so that its delay and loss show.
 * The reply's payload is the request's, as an echo reply carries it back unchanged. Starting
 * the program adds a millisecond or two to every round trip.
 */
final class ProcessPinger implements Pinger {
    /** The largest payload ping sends in one IPv4 datagram; anything larger is never answered. */
    static final int MAX_PAYLOAD = 65507;

    @Override
    public boolean echo(InetAddress address, byte[] payload, int timeoutMillis) throws IOException {
        if (payload.length > MAX_PAYLOAD) return false;
        int seconds = Math.max(1, (timeoutMillis + 999) / 1000);
        List<String> cmd = List.of("ping", address instanceof Inet6Address ? "-6" : "-4", "-n", "-q", "-c", "1",
                "-W", Integer.toString(seconds), "-s", Integer.toString(payload.length), address.getHostAddress());
        Process p = new ProcessBuilder(cmd).redirectErrorStream(true).redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
        try {
            if (!p.waitFor(timeoutMillis + 1000L, TimeUnit.MILLISECONDS)) {
                p.destroyForcibly();
                return false;
            }
        } catch (InterruptedException e) {
            p.destroyForcibly();
            Thread.currentThread().interrupt();
            return false;
        }
        return p.exitValue() == 0;
    }
}

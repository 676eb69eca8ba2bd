package com.nuvani.app.service;

import android.system.ErrnoException;
import android.system.Os;
import android.system.OsConstants;
import android.system.StructTimeval;
import com.nuvani.core.Pinger;
import java.io.FileDescriptor;
import java.io.IOException;
import java.net.Inet6Address;
import java.net.InetAddress;
import java.net.InetSocketAddress;

/**
 * Echo requests through Android's unprivileged ICMP sockets (datagram sockets of the ICMP
 * protocol, open to every app): the kernel fills in the identifier and the checksum, and hands
 * back only the replies to this socket's own requests.
 */
final class IcmpPinger implements Pinger {
    private static final int HEADER = 8;
    private static final int ECHO_REQUEST_V4 = 8, ECHO_REPLY_V4 = 0;
    private static final int ECHO_REQUEST_V6 = 128, ECHO_REPLY_V6 = 129;

    private int nextSeq;

    @Override
    public boolean echo(InetAddress address, byte[] payload, int timeoutMillis) throws IOException {
        boolean v6 = address instanceof Inet6Address;
        int seq;
        synchronized (this) {
            seq = nextSeq = (nextSeq + 1) & 0xffff;
        }
        byte[] request = new byte[HEADER + payload.length];
        request[0] = (byte) (v6 ? ECHO_REQUEST_V6 : ECHO_REQUEST_V4);
        request[6] = (byte) (seq >> 8);
        request[7] = (byte) seq;
        System.arraycopy(payload, 0, request, HEADER, payload.length);
        FileDescriptor fd = null;
        try {
            fd = Os.socket(v6 ? OsConstants.AF_INET6 : OsConstants.AF_INET, OsConstants.SOCK_DGRAM,
                    v6 ? OsConstants.IPPROTO_ICMPV6 : OsConstants.IPPROTO_ICMP);
            Os.setsockoptTimeval(fd, OsConstants.SOL_SOCKET, OsConstants.SO_RCVTIMEO, StructTimeval.fromMillis(timeoutMillis));
            Os.sendto(fd, request, 0, request.length, 0, address, 0);
            long end = System.currentTimeMillis() + timeoutMillis;
            byte[] reply = new byte[request.length + 64];
            while (System.currentTimeMillis() < end) {
                int n;
                try {
                    n = Os.recvfrom(fd, reply, 0, reply.length, 0, new InetSocketAddress(0));
                } catch (ErrnoException e) {
                    if (e.errno == OsConstants.EAGAIN || e.errno == OsConstants.EINTR) continue;
                    return false;
                }
                // Replies to this socket only; one to an earlier, timed-out request is skipped.
                if (n == request.length && (reply[0] & 0xff) == (v6 ? ECHO_REPLY_V6 : ECHO_REPLY_V4)
                        && reply[6] == request[6] && reply[7] == request[7] && samePayload(reply, request, n)) {
                    return true;
                }
            }
            return false;
        } catch (ErrnoException e) {
            // No such socket here (an old kernel, a policy), or the network refused the request.
            return false;
        } finally {
            if (fd != null) {
                try {
                    Os.close(fd);
                } catch (ErrnoException ignored) {
                    // nothing left to release
                }
            }
        }
    }

    // A range compare of Java 9's Arrays is missing from the oldest Android this app runs on.
    private static boolean samePayload(byte[] a, byte[] b, int n) {
        for (int i = HEADER; i < n; i++) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }
}

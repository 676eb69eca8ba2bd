package com.nuvani.sim;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.util.concurrent.TimeUnit;

/**
 * "localabstract:NAME": a connection to a socket in Linux's abstract namespace on the phone,
 * where `adb forward tcp:N localabstract:NAME` leads. Java cannot name abstract sockets, so a
 * small relay program of the simulator's (one per stream) connects and copies; it writes one
 * zero byte once connected and exits when either side ends. As with tcp:, adb has no half-close
 * here: either end's close ends the stream.
 */
final class AbstractStream extends AdbStream {
    private static final long CONNECT_TIMEOUT_MS = 3000;

    private final Process relay;
    private final HostInput in = new HostInput(this);

    private AbstractStream(AdbTransport t, int localId, int remoteId, Process relay) {
        super(t, localId, remoteId);
        this.relay = relay;
    }

    /** The stream, or null (the OPEN is refused) when nothing listens under that name. */
    static AbstractStream open(AdbTransport t, int localId, int remoteId, String name) throws IOException {
        // Abstract names are up to 107 bytes; adbd refuses longer ones and empty ones.
        if (name.isEmpty() || name.length() > 107 || name.indexOf('\0') >= 0) return null;
        String relayPath = t.adbd().abstractRelay;
        if (relayPath == null) {
            t.adbd().log("localabstract:" + name + ": no relay program (--abstract-relay)");
            return null;
        }
        Process p = new ProcessBuilder(relayPath, name).redirectError(ProcessBuilder.Redirect.DISCARD).start();
        try {
            if (!connected(p)) {
                p.destroyForcibly();
                return null;
            }
        } catch (IOException e) {
            p.destroyForcibly();
            throw e;
        }
        return new AbstractStream(t, localId, remoteId, p);
    }

    /** Waits for the relay's zero byte; its exit (nothing listens) or silence means no. */
    private static boolean connected(Process p) throws IOException {
        InputStream out = p.getInputStream();
        long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(CONNECT_TIMEOUT_MS);
        while (System.nanoTime() < end) {
            if (out.available() > 0) return out.read() == 0;
            if (!p.isAlive()) return out.available() > 0 && out.read() == 0;
            Adbd.sleepQuietly(2);
        }
        return false;
    }

    @Override
    void begin() {
        thread(this::fromPhone, "adbd-abstract-in").start();
        thread(this::toPhone, "adbd-abstract-out").start();
    }

    private void fromPhone() {
        byte[] buf = new byte[64 * 1024];
        try {
            InputStream from = relay.getInputStream();
            int n;
            while ((n = from.read(buf)) > 0) write(buf, 0, n);
        } catch (IOException e) {
            // either side ended it
        }
        finish();
        relay.destroy();
    }

    private void toPhone() {
        try (OutputStream to = relay.getOutputStream()) {
            byte[] buf = new byte[64 * 1024];
            int n;
            while ((n = in.read(buf, 0, buf.length)) > 0) {
                to.write(buf, 0, n);
                to.flush();
            }
        } catch (IOException e) {
            finish();
        }
    }

    @Override
    void onWrite(byte[] data) {
        if (!in.offer(data)) finish();
    }

    /** Bytes the host wrote before its close still reach the socket; the relay then closes it. */
    @Override
    void released() { in.end(); }
}

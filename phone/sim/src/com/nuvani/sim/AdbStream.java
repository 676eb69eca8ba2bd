package com.nuvani.sim;

import java.io.IOException;
import java.util.List;
import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;

/**
 * One stream of a transport. The device may have one WRTE per stream in flight: each waits for
 * the host's OKAY. Data from the host is acknowledged once consumed, which is adb's back-pressure.
 */
abstract class AdbStream {
    static final long STACK = 256 * 1024;

    final AdbTransport t;
    final int localId;
    final int remoteId;
    private final Semaphore okay = new Semaphore(0);
    volatile boolean closed;

    AdbStream(AdbTransport t, int localId, int remoteId) {
        this.t = t;
        this.localId = localId;
        this.remoteId = remoteId;
    }

    /** The stream for a service, or null when the phone has no such service (the OPEN is refused). */
    static AdbStream create(AdbTransport t, int localId, int remoteId, String service) {
        try {
            if (service.equals("sync:")) return SyncStream.open(t, localId, remoteId);
            if (service.startsWith("localabstract:")) return AbstractStream.open(t, localId, remoteId, service.substring(14));
            if (service.startsWith("shell")) return ShellStream.open(t, localId, remoteId, service);
            if (service.startsWith("tcp:")) return TcpStream.open(t, localId, remoteId, service.substring(4));
            if (service.startsWith("abb_exec:")) return ExecStream.abb(t, localId, remoteId, service.substring(9));
            if (service.startsWith("exec:")) {
                List<DeviceShell.Tok> toks = DeviceShell.tokenize(service.substring(5), new StringBuilder());
                if (ProcessStream.runsPushedFile(toks)) return ProcessStream.open(t, localId, remoteId, toks, false);
                return ExecStream.exec(t, localId, remoteId, service.substring(5));
            }
        } catch (IOException | RuntimeException e) {
            t.adbd().log("service " + service + " failed: " + e);
        }
        return null;
    }

    /** Called once the OKAY for the OPEN has gone out. */
    abstract void begin();

    /** Data from the host; must send OKAY once it has been taken. Runs on the transport's reader. */
    abstract void onWrite(byte[] data);

    /** The host closed the stream, or the transport ended. */
    void onPeerClose() {
        closed = true;
        okay.release();
        released();
    }

    /** Releases the stream's own resources. */
    abstract void released();

    void ack() { t.sendQuietly(new AdbMessage(AdbMessage.OKAY, localId, remoteId, null)); }

    void onOkay() { okay.release(); }

    /** Sends bytes to the host in payload-sized pieces, each after the previous one's OKAY. */
    void write(byte[] b, int off, int len) throws IOException {
        while (len > 0) {
            if (closed) throw new IOException("stream closed");
            int n = Math.min(len, t.maxData);
            byte[] chunk = new byte[n];
            System.arraycopy(b, off, chunk, 0, n);
            t.send(new AdbMessage(AdbMessage.WRTE, localId, remoteId, chunk));
            try {
                while (!okay.tryAcquire(1, TimeUnit.SECONDS)) {
                    if (closed) throw new IOException("stream closed");
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new IOException("interrupted");
            }
            if (closed) throw new IOException("stream closed");
            off += n;
            len -= n;
        }
    }

    /** Ends the stream from the device's side. */
    void finish() {
        if (closed) return;
        closed = true;
        t.forget(this);
        t.sendQuietly(new AdbMessage(AdbMessage.CLSE, localId, remoteId, null));
        released();
    }

    static Thread thread(Runnable r, String name) {
        Thread th = new Thread(null, r, name, STACK);
        th.setDaemon(true);
        return th;
    }
}

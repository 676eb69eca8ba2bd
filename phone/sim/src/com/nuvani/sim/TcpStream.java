package com.nuvani.sim;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.util.concurrent.ArrayBlockingQueue;
import java.util.concurrent.BlockingQueue;

/**
 * "tcp:PORT": a connection to a port on the phone. The app's port 27240 goes to wherever the
 * simulator's core listens. adb has no half-close here: either end's close ends the stream.
 */
final class TcpStream extends AdbStream {
    static final int APP_PORT = 27240;
    private static final int CONNECT_TIMEOUT_MS = 3000;
    private static final byte[] EOF = new byte[0];
    private static final int INITIAL_BUFFER = 64 * 1024;

    private final Socket sock;
    private final BlockingQueue<byte[]> toPhone = new ArrayBlockingQueue<>(4);

    private TcpStream(AdbTransport t, int localId, int remoteId, Socket sock) {
        super(t, localId, remoteId);
        this.sock = sock;
    }

    static TcpStream open(AdbTransport t, int localId, int remoteId, String spec) throws IOException {
        int port = Integer.parseInt(spec.contains(":") ? spec.substring(0, spec.indexOf(':')) : spec);
        String host = "127.0.0.1";
        if (port == APP_PORT) {
            // Nothing listens while the app is stopped, as on a phone: the OPEN is refused.
            if (!t.adbd().app.running()) return null;
            port = t.adbd().app.port();
            host = t.adbd().app.address();
        }
        Socket s = new Socket();
        try {
            s.setTcpNoDelay(true);
            s.connect(new InetSocketAddress(host, port), CONNECT_TIMEOUT_MS);
        } catch (IOException | RuntimeException e) {
            // A port out of range ("tcp:99999") fails here too, after the socket was made.
            s.close();
            return null;
        }
        return new TcpStream(t, localId, remoteId, s);
    }

    @Override
    void begin() {
        thread(this::fromPhone, "adbd-tcp-in").start();
        thread(this::toPhoneLoop, "adbd-tcp-out").start();
    }

    /**
     * The read buffer starts small and grows to the payload limit only while reads fill it, so
     * hundreds of quiet streams do not hold a megabyte each.
     */
    private void fromPhone() {
        byte[] buf = new byte[INITIAL_BUFFER];
        try {
            InputStream in = sock.getInputStream();
            while (true) {
                int n = in.read(buf);
                if (n < 0) break;
                write(buf, 0, n);
                if (n == buf.length && buf.length < t.maxData) buf = new byte[Math.min(t.maxData, buf.length * 4)];
            }
        } catch (IOException e) {
            // either side ended it
        }
        finish();
        closeSocket();
    }

    private void toPhoneLoop() {
        try {
            OutputStream out = sock.getOutputStream();
            while (true) {
                byte[] b = toPhone.take();
                if (b == EOF) break;
                out.write(b);
                ack();
            }
        } catch (IOException | InterruptedException e) {
            finish();
        }
        closeSocket();
    }

    @Override
    void onWrite(byte[] data) {
        if (data.length == 0) {
            ack();
            return;
        }
        // The host waits for our OKAY before it writes again, so this never fills.
        if (!toPhone.offer(data)) finish();
    }

    /** Like adbd, bytes the host wrote before its close are still delivered, then the socket closes. */
    @Override
    void released() {
        toPhone.offer(EOF);
    }

    private void closeSocket() {
        try {
            sock.close();
        } catch (IOException ignored) {
            // already closed
        }
    }
}

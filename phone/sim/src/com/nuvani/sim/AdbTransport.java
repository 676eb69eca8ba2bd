package com.nuvani.sim;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.security.SecureRandom;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicInteger;

/** One ADB server connection: the handshake, authorisation, and the streams it opens. */
final class AdbTransport implements Runnable {
    static final int VERSION = 0x01000001;
    static final int MAX_PAYLOAD = 1024 * 1024;
    /** Before the handshake a host may not send more than this. */
    private static final int MAX_HANDSHAKE_PAYLOAD = 64 * 1024;
    static final String FEATURES = "shell_v2,cmd,abb_exec";

    private final Adbd adbd;
    private final Socket sock;
    private final OutputStream out;
    private final Map<Integer, AdbStream> streams = new ConcurrentHashMap<>();
    private final AtomicInteger nextId = new AtomicInteger(1);
    private final SecureRandom random = new SecureRandom();
    volatile int maxData = MAX_PAYLOAD;
    private int version = VERSION;
    private volatile boolean online;
    private volatile boolean waitingForUser;
    private final java.util.concurrent.atomic.AtomicBoolean closedFlag = new java.util.concurrent.atomic.AtomicBoolean();
    private volatile boolean closed;

    AdbTransport(Adbd adbd, Socket sock) throws IOException {
        this.adbd = adbd;
        this.sock = sock;
        this.out = new BufferedOutputStream(sock.getOutputStream(), 64 * 1024);
    }

    Adbd adbd() { return adbd; }

    /** Messages from stream threads and the reader are serialised here, whole. */
    synchronized void send(AdbMessage m) throws IOException {
        if (closed) throw new IOException("transport closed");
        m.write(out);
        out.flush();
    }

    void sendQuietly(AdbMessage m) {
        try {
            send(m);
        } catch (IOException e) {
            close();
        }
    }

    @Override
    public void run() {
        try {
            DataInputStream in = new DataInputStream(new BufferedInputStream(sock.getInputStream(), 64 * 1024));
            while (!closed) {
                AdbMessage m = AdbMessage.read(in, online ? maxData + 4096 : MAX_HANDSHAKE_PAYLOAD);
                handle(m);
            }
        } catch (IOException e) {
            // the host went away, or sent what no adb sends
        } finally {
            close();
        }
    }

    private void handle(AdbMessage m) throws IOException {
        switch (m.command) {
            case AdbMessage.CNXN -> {
                version = Math.min(VERSION, m.arg0);
                maxData = Math.max(4096, Math.min(MAX_PAYLOAD, m.arg1));
                adbd.log("CNXN from host, version " + Integer.toHexString(m.arg0) + ", max payload " + m.arg1);
                if (adbd.phone.unauthorized) sendAuthToken();
                else connect();
            }
            case AdbMessage.AUTH -> {
                if (online) return;
                if (!adbd.phone.unauthorized) {
                    connect();
                } else if (m.arg0 == AdbMessage.AUTH_SIGNATURE) {
                    sendAuthToken();  // no key is trusted: the host tries its next, then asks the user
                } else if (m.arg0 == AdbMessage.AUTH_RSAPUBLICKEY) {
                    waitingForUser = true;  // the dialog is up; "allow" answers it
                    adbd.log("waiting for the user to allow USB debugging");
                }
            }
            case AdbMessage.OPEN -> {
                if (!online) return;
                open(m.arg0, service(m.data));
            }
            case AdbMessage.OKAY -> {
                AdbStream s = streams.get(m.arg1);
                if (s != null && s.remoteId == m.arg0) s.onOkay();
            }
            case AdbMessage.WRTE -> {
                AdbStream s = streams.get(m.arg1);
                if (s != null && s.remoteId == m.arg0) s.onWrite(m.data);
            }
            case AdbMessage.CLSE -> {
                AdbStream s = streams.remove(m.arg1);
                if (s != null && s.remoteId == m.arg0) s.onPeerClose();
            }
            default -> {
                // messages for features not announced (STLS, ...) are ignored
            }
        }
    }

    private static String service(byte[] data) {
        int n = data.length;
        while (n > 0 && data[n - 1] == 0) n--;
        return new String(data, 0, n, StandardCharsets.UTF_8);
    }

    private void sendAuthToken() throws IOException {
        byte[] t = new byte[20];
        random.nextBytes(t);
        send(new AdbMessage(AdbMessage.AUTH, AdbMessage.AUTH_TOKEN, 0, t));
    }

    private void connect() throws IOException {
        SimPhone p = adbd.phone;
        String banner = "device::ro.product.name=" + SimPhone.bannerValue(p.productName)
                + ";ro.product.model=" + SimPhone.bannerValue(p.status().model)
                + ";ro.product.device=" + SimPhone.bannerValue(p.productDevice)
                + ";features=" + FEATURES;
        waitingForUser = false;
        online = true;
        send(new AdbMessage(AdbMessage.CNXN, version, MAX_PAYLOAD, banner.getBytes(StandardCharsets.UTF_8)));
    }

    void allow() {
        if (online || closed) return;
        if (waitingForUser) {
            try {
                connect();
            } catch (IOException e) {
                close();
            }
        }
    }

    private void open(int remoteId, String service) {
        adbd.log("OPEN " + service);
        int localId = nextId.getAndIncrement();
        AdbStream s = AdbStream.create(this, localId, remoteId, service);
        if (s == null) {
            sendQuietly(new AdbMessage(AdbMessage.CLSE, 0, remoteId, null));
            return;
        }
        streams.put(localId, s);
        sendQuietly(new AdbMessage(AdbMessage.OKAY, localId, remoteId, null));
        s.begin();
    }

    void forget(AdbStream s) { streams.remove(s.localId); }

    void close() {
        // Not under the send lock: a writer stuck on a full socket is freed by the close below.
        if (!closedFlag.compareAndSet(false, true)) return;
        closed = true;
        try {
            sock.close();
        } catch (IOException ignored) {
            // already gone
        }
        for (AdbStream s : streams.values()) s.onPeerClose();
        streams.clear();
        adbd.removed(this);
    }
}

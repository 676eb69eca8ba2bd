package com.nuvani.core;

import java.io.IOException;
import java.net.InetAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.SocketChannel;
import java.util.ArrayDeque;

/**
 * An echo flow (kind 6): the PC's echo requests to one address, each a frame of ICMP identifier,
 * sequence number and payload. Each is sent by the phone's Pinger on an echo thread; a reply
 * comes back as a frame with the same identifier, sequence number and payload, and a request
 * that gets none is simply never answered, as on a real network.
 */
final class EchoFlow extends TunnelFlow {
    /** Requests waiting for a reply at once, per flow; more are dropped, as a flood would be. */
    static final int MAX_WAITING = 32;
    static final int HEADER = 4;  // identifier, sequence number

    private final InetAddress address;
    private ByteBuffer up;  // fill mode; returned to the pool on close
    private final ArrayDeque<ByteBuffer> out = new ArrayDeque<>();
    private int waiting;
    private long lastActive;

    /** `rest`: the frames the PC sent right behind the request, already read with it. */
    EchoFlow(TunnelServer srv, SocketChannel client, SelectionKey clientKey, Wire.OpenRequest req, ByteBuffer rest) {
        super(srv, client, clientKey);
        this.address = req.address;
        this.up = srv.buffers.take(2 * (Wire.MAX_FRAME + 2));
        up.put(rest);
        lastActive = TunnelServer.now();
        out.add(ByteBuffer.wrap(new byte[] {(byte) Wire.STATUS_OK}));
        pump();
    }

    @Override
    public void onReady(SelectionKey k) {
        if (!closed) pump();
    }

    private void pump() {
        try {
            if (up.hasRemaining()) {
                int n = client.read(up);
                if (n < 0) {
                    close();
                    return;
                }
            }
            up.flip();
            for (ByteBuffer f; (f = Wire.nextFrame(up)) != null; ) {
                byte[] frame = new byte[f.remaining()];
                f.get(frame);
                request(frame);
            }
            up.compact();
            while (!out.isEmpty()) {
                client.write(out.peekFirst());
                if (out.peekFirst().hasRemaining()) break;
                out.pollFirst();
            }
            clientKey.interestOps((up.hasRemaining() ? SelectionKey.OP_READ : 0) | (out.isEmpty() ? 0 : SelectionKey.OP_WRITE));
        } catch (IOException | RuntimeException e) {
            close();
        }
    }

    /** One request: handed to an echo thread, its reply posted back to the loop. */
    private void request(byte[] frame) {
        lastActive = TunnelServer.now();
        // A frame too short to name its request, or one too many waiting, goes unanswered.
        if (frame.length < HEADER || waiting >= MAX_WAITING) return;
        waiting++;
        byte[] payload = java.util.Arrays.copyOfRange(frame, HEADER, frame.length);
        Pinger pinger = srv.cfg.pinger;
        int timeout = (int) srv.cfg.echoTimeoutMillis;
        boolean submitted = srv.echo(() -> {
            boolean answered;
            try {
                answered = pinger.echo(address, payload, timeout);
            } catch (IOException | RuntimeException e) {
                answered = false;
            }
            boolean ok = answered;
            srv.post(() -> replied(frame, ok));
        });
        if (!submitted) waiting--;
    }

    private void replied(byte[] frame, boolean answered) {
        waiting--;
        if (closed || !answered) return;
        lastActive = TunnelServer.now();
        out.add(ByteBuffer.allocate(2 + frame.length).putShort((short) frame.length).put(frame).flip());
        pump();
    }

    @Override
    public void onTimer(long now) {
        if (waiting == 0 && now - lastActive >= srv.cfg.udpIdleMillis) close();
    }

    @Override
    void closeFar() {
        srv.buffers.give(up);
        up = null;
    }
}

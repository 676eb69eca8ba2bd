package com.nuvani.core;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.util.Map;

/**
 * The control channel: JSON lines both ways. The phone answers pings, reports its status when the
 * channel opens and every period after, and takes the PC's receive-buffer tuning.
 */
final class ControlFlow extends TunnelFlow {
    static final int MAX_LINE = 65536;
    /** A PC that stops reading must not make the phone buffer without bound. */
    static final int MAX_PENDING_OUT = 256 * 1024;
    static final int MIN_TUNE = 4096;
    static final int MAX_TUNE = 16 * 1024 * 1024;

    private final ByteBuffer in = ByteBuffer.allocate(MAX_LINE);
    private ByteBuffer out = ByteBuffer.allocate(4096);  // fill mode
    private long lastInput;
    private long nextStatus;

    /** `rest`: what the PC sent right behind the request, already read with it. */
    ControlFlow(TunnelServer srv, SocketChannel ch, SelectionKey key, ByteBuffer rest) {
        super(srv, ch, key);
        long now = TunnelServer.now();
        lastInput = now;
        out.put((byte) Wire.STATUS_OK);
        sendStatus(now);
        in.put(rest);
        takeLines();
        flushAndWatch();
    }

    private void sendStatus(long now) {
        PhoneStatus s;
        try {
            s = srv.statusProvider.status();
        } catch (RuntimeException e) {
            s = null;  // a failing reader leaves this period without a report
        }
        if (s != null) queue(s.toStatusLine());
        nextStatus = now + srv.cfg.statusPeriodMillis;
    }

    private void queue(String line) {
        byte[] b = (line + "\n").getBytes(StandardCharsets.UTF_8);
        if (out.remaining() < b.length) {
            int want = Math.max(out.capacity() * 2, out.position() + b.length);
            if (want > MAX_PENDING_OUT) {
                close();
                return;
            }
            ByteBuffer bigger = ByteBuffer.allocate(want);
            out.flip();
            bigger.put(out);
            out = bigger;
        }
        out.put(b);
    }

    @Override
    public void onReady(SelectionKey k) throws IOException {
        if (closed) return;
        if (k.isReadable()) readLines();
        flushAndWatch();
    }

    private void readLines() throws IOException {
        int n = client.read(in);
        if (n < 0) {
            close();
            return;
        }
        if (n > 0) lastInput = TunnelServer.now();
        takeLines();
    }

    /** Handles every whole line in `in` and keeps the start of the next. */
    private void takeLines() {
        in.flip();
        int start = 0;
        for (int i = 0; i < in.limit(); i++) {
            if (in.get(i) != '\n') continue;
            int end = i;
            if (end > start && in.get(end - 1) == '\r') end--;
            byte[] line = new byte[end - start];
            for (int j = 0; j < line.length; j++) line[j] = in.get(start + j);
            handle(new String(line, StandardCharsets.UTF_8));
            if (closed) return;
            start = i + 1;
        }
        in.position(start);
        in.compact();
        if (!in.hasRemaining()) close();  // a line longer than the limit: the peer is not ours
    }

    private void handle(String line) {
        Map<String, Object> m = Json.parseObject(line);
        if (m == null || !(m.get("t") instanceof String t)) return;
        switch (t) {
            case "ping" -> {
                Object id = m.get("id");
                if (!(id instanceof Long n)) return;
                queue(new Json.Writer().put("t", "pong").put("id", n).done());
            }
            case "tune" -> {
                if (m.get("rcv") instanceof Long rcv) {
                    srv.tune((int) Math.max(MIN_TUNE, Math.min(MAX_TUNE, rcv)));
                }
            }
            default -> {
                // "hello" and types we do not know need no answer
            }
        }
    }

    private void flushAndWatch() {
        if (closed) return;
        try {
            out.flip();
            client.write(out);
            out.compact();
            clientKey.interestOps(SelectionKey.OP_READ | (out.position() > 0 ? SelectionKey.OP_WRITE : 0));
        } catch (IOException | RuntimeException e) {
            close();
        }
    }

    @Override
    public void onTimer(long now) {
        if (closed) return;
        if (now - lastInput >= srv.cfg.controlIdleMillis) {
            close();
            return;
        }
        if (now >= nextStatus) {
            sendStatus(now);
            flushAndWatch();
        }
    }

    @Override
    void closeFar() {
        // The channel has no far side and its buffers are its own.
    }
}

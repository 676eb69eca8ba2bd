package com.nuvani.core;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.SocketChannel;

/** A new connection until its open request is read and answered or handed to its flow. */
final class Handshake implements Handler {
    private final TunnelServer srv;
    private final SocketChannel ch;
    private final SelectionKey key;
    private final ByteBuffer buf = ByteBuffer.allocate(Wire.MAX_REQUEST_LEN);
    private long deadline;
    private boolean closed;

    Handshake(TunnelServer srv, SocketChannel ch) throws IOException {
        this.srv = srv;
        this.ch = ch;
        this.key = ch.register(srv.selector(), SelectionKey.OP_READ, this);
        this.deadline = TunnelServer.now() + srv.cfg.idleBeforeRequestMillis;
        srv.add(this);
    }

    /**
     * Reads as much as the longest request in one go: a request usually arrives whole, and a
     * kind-5 request with its first frames behind it, so one read instead of one per field. What
     * came after the request belongs to the flow and is handed to it.
     */
    @Override
    public void onReady(SelectionKey k) throws IOException {
        boolean first = buf.position() == 0;
        int n = ch.read(buf);
        if (n < 0) {
            close();  // closed without a request: the PC's unused pooled connection
            return;
        }
        if (n == 0) return;
        if (first) deadline = TunnelServer.now() + srv.cfg.requestDeadlineMillis;
        ByteBuffer view = buf.duplicate();
        view.flip();
        int need = Wire.needed(view);
        if (need < 0) {
            refuse(Wire.STATUS_BAD_REQUEST);
            return;
        }
        // The buffer holds the longest request, so a full one always holds a whole request.
        if (buf.position() < need) return;
        view.limit(need);
        Wire.OpenRequest req = Wire.parse(view);
        ByteBuffer rest = buf.duplicate();
        rest.flip().position(need);
        dispatch(req, rest);
    }

    private void dispatch(Wire.OpenRequest req, ByteBuffer rest) throws IOException {
        if (req == null) {
            refuse(Wire.STATUS_BAD_REQUEST);
            return;
        }
        if (!srv.tokenMatches(req.token)) {
            refuse(Wire.STATUS_AUTH_FAILED);
            return;
        }
        if (req.kind == Wire.KIND_ECHO && srv.cfg.pinger == null) {
            refuse(Wire.STATUS_BAD_REQUEST);  // this phone cannot send echo requests
            return;
        }
        srv.remove(this);
        closed = true;  // the flow owns the channel from here
        switch (req.kind) {
            case Wire.KIND_TCP -> new TcpFlow(srv, ch, key, req, false, rest);
            case Wire.KIND_TCP_FRAMED, Wire.KIND_TCP_EARLY -> new TcpFlow(srv, ch, key, req, true, rest);
            case Wire.KIND_UDP -> new UdpFlow(srv, ch, key, req, rest);
            case Wire.KIND_ECHO -> new EchoFlow(srv, ch, key, req, rest);
            default -> new ControlFlow(srv, ch, key, rest);
        }
    }

    /** Answers a refusal; the status byte is best effort, the close is not. */
    private void refuse(int status) {
        TunnelServer.sendStatusQuietly(ch, status);
        close();
    }

    @Override
    public void onTimer(long now) {
        if (now >= deadline) close();
    }

    @Override
    public void close() {
        if (closed) return;
        closed = true;
        srv.release(key, ch);
        srv.remove(this);
    }
}

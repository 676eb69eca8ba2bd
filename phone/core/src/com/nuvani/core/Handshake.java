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

    @Override
    public void onReady(SelectionKey k) throws IOException {
        while (true) {
            ByteBuffer view = buf.duplicate();
            view.flip();
            int need = Wire.needed(view);
            if (need < 0) {
                refuse(Wire.STATUS_BAD_REQUEST);
                return;
            }
            if (buf.position() >= need) {
                dispatch(Wire.parse(view));
                return;
            }
            buf.limit(need);
            int n = ch.read(buf);
            if (n < 0) {
                close();  // closed without a request: the PC's unused pooled connection
                return;
            }
            if (n == 0) return;
            if (buf.position() == n) deadline = TunnelServer.now() + srv.cfg.requestDeadlineMillis;
        }
    }

    private void dispatch(Wire.OpenRequest req) throws IOException {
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
            case Wire.KIND_TCP -> new TcpFlow(srv, ch, key, req, false);
            case Wire.KIND_TCP_FRAMED, Wire.KIND_TCP_EARLY -> new TcpFlow(srv, ch, key, req, true);
            case Wire.KIND_UDP -> new UdpFlow(srv, ch, key, req);
            case Wire.KIND_ECHO -> new EchoFlow(srv, ch, key, req);
            default -> new ControlFlow(srv, ch, key);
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
        key.cancel();
        TunnelServer.closeQuietly(ch);
        srv.remove(this);
    }
}

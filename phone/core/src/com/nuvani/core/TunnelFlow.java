package com.nuvani.core;

import java.nio.channels.SelectionKey;
import java.nio.channels.SocketChannel;

/**
 * What every flow on the tunnel shares (the relays and the control channel): the PC's connection
 * on the tunnel loop, registered with the server from the start, and one way to close. A subclass
 * closes what it opened toward the far side and gives its buffers back in {@link #closeFar},
 * which runs once.
 */
abstract class TunnelFlow implements Handler {
    final TunnelServer srv;
    final SocketChannel client;
    final SelectionKey clientKey;
    boolean closed;

    TunnelFlow(TunnelServer srv, SocketChannel client, SelectionKey clientKey) {
        this.srv = srv;
        this.client = client;
        this.clientKey = clientKey;
        clientKey.attach(this);
        srv.add(this);
    }

    /** Closes the far side's channel and returns the flow's buffers to the pool (nulling them). */
    abstract void closeFar();

    @Override
    public final void close() {
        if (closed) return;
        closed = true;
        srv.release(clientKey, client);
        srv.remove(this);
        closeFar();
    }
}

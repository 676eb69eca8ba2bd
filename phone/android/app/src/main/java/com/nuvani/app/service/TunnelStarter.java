package com.nuvani.app.service;

import com.nuvani.core.TunnelServer;
import com.nuvani.core.Wire;
import java.io.IOException;
import java.util.function.Supplier;

/**
 * What the tunnel service does with one start request, apart from Android so that its order can
 * be tested on the JVM. Runs on the service's main thread only.
 *
 * <p>The request is checked and the server started before the service goes to the foreground, so
 * the ongoing notification never stands for a server that is not there. Android still demands
 * that every service started with startForegroundService() call startForeground() promptly, even
 * one that is about to stop (else it crashes the app), so a start that leads nowhere enters the
 * foreground and leaves it again at once.
 */
final class TunnelStarter {
    /** The service as the starter drives it. */
    interface Host {
        /** Posts the ongoing notification and makes the service a foreground service. */
        void enterForeground();

        /** Takes the notification away and ends the foreground state. */
        void leaveForeground();

        /** Stops the service unless a later start request has arrived since `startId`. */
        void stop(int startId);

        void log(String message);
    }

    static final String ACTION_START = "com.nuvani.app.START";

    private final Host host;
    private final Supplier<TunnelServer> newServer;
    private TunnelServer server;

    TunnelStarter(Host host, Supplier<TunnelServer> newServer) {
        this.host = host;
        this.newServer = newServer;
    }

    /** Handles one start request; true when the service keeps running. */
    boolean start(String action, String tokenHex, int startId) {
        byte[] token = ACTION_START.equals(action) ? Wire.parseHexToken(tokenHex) : null;
        if (token == null) host.log("start without the start action and a well-formed token ignored");
        if (token != null && server == null) {
            TunnelServer s = newServer.get();
            try {
                s.start();
                server = s;
            } catch (IOException e) {
                host.log("cannot listen: " + e);
            }
        }
        host.enterForeground();
        if (server == null) {
            host.leaveForeground();
            host.stop(startId);
            return false;
        }
        // Each connection cycle of the PC brings a new token; flows already open keep going. A
        // malformed start leaves the PC's last token in place.
        if (token != null) server.setToken(token);
        return true;
    }

    /** The service is being destroyed. */
    void stop() {
        if (server != null) server.stop();
        server = null;
        host.leaveForeground();
    }

    boolean running() { return server != null; }
}

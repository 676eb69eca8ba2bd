package com.nuvani.sim;

import com.nuvani.core.TunnelConfig;
import com.nuvani.core.TunnelServer;
import com.nuvani.core.Wire;
import java.io.IOException;

/** The companion app as the simulated phone runs it: the core, started and stopped by intents. */
final class CompanionApp {
    private final SimPhone phone;
    private final TunnelConfig cfg;
    private TunnelServer server;

    CompanionApp(SimPhone phone, TunnelConfig cfg) {
        this.phone = phone;
        this.cfg = cfg;
        cfg.dnsServers = () -> phone.dns;
        cfg.pinger = new ProcessPinger();
    }

    /** The port the core listens on; "tcp:27240" streams through adb are sent here. */
    int port() { return cfg.port; }

    String address() { return cfg.listenAddress.getHostAddress(); }

    /**
     * The start intent with its token extra. With "never answers" set the intent is taken and
     * nothing listens, as when the app crashes at start.
     */
    synchronized void start(String tokenHex) throws IOException {
        if (phone.neverAnswer) return;
        cfg.bindAddress = phone.bindAddress;
        if (server == null || !server.isRunning()) {
            server = new TunnelServer(cfg, phone);
            server.start();
        }
        byte[] t = Wire.parseHexToken(tokenHex);
        // The app ignores a start without a well-formed token, keeping the last one.
        if (t != null) server.setToken(t);
    }

    void bindAddress(java.net.InetAddress a) { cfg.bindAddress = a; }

    synchronized void stop() {
        if (server != null) server.stop();
        server = null;
    }

    synchronized boolean running() { return server != null && server.isRunning(); }

    synchronized int openConnections() { return server == null ? 0 : server.openConnections(); }
}

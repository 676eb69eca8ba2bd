package com.nuvani.core;

import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Supplier;

/** Where the tunnel server listens and how its flows reach the phone's network. */
public final class TunnelConfig {
    public static final int DEFAULT_PORT = 27240;

    public InetAddress listenAddress = InetAddress.getLoopbackAddress();
    public int port = DEFAULT_PORT;
    /** Local address outgoing flows bind to; null lets the system choose. */
    public volatile InetAddress bindAddress;
    /** The phone's own DNS servers, read for each new DNS association. */
    public Supplier<List<InetSocketAddress>> dnsServers = ArrayList::new;

    /** The PC keeps pooled connections up to 90 s before it sends their request. */
    public long idleBeforeRequestMillis = 120_000;
    /** Once a request has begun it must be complete within the PC's own open deadline. */
    public long requestDeadlineMillis = 12_000;
    public long connectTimeoutMillis = 10_000;
    public long udpIdleMillis = 60_000;
    public long dnsIdleMillis = 30_000;
    /** The PC pings every 2 s; a control channel silent this long is gone. */
    public long controlIdleMillis = 30_000;
    public long statusPeriodMillis = 2_000;
    /** How the phone sends ICMP echo requests; null: it cannot, and echo flows are refused. */
    public volatile Pinger pinger;
    /** How long an echo request waits for its reply. */
    public long echoTimeoutMillis = 3_000;
    /** Receive buffer of new outgoing sockets until the PC tunes it; 0 keeps the system's. */
    public int receiveBuffer = 0;
}

package com.nuvani.core;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketException;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** The core over real loopback sockets, playing the PC's part byte by byte. */
class TunnelServerTest {
    static final byte[] TOKEN = WireTest.TOKEN;
    static final InetAddress LOOPBACK = InetAddress.getLoopbackAddress();

    TunnelConfig cfg;
    TunnelServer srv;
    final PhoneStatus phone = new PhoneStatus();
    final List<AutoCloseable> toClose = new ArrayList<>();

    @BeforeEach
    void start() throws IOException {
        cfg = new TunnelConfig();
        cfg.port = 0;
        cfg.requestDeadlineMillis = 500;
        cfg.connectTimeoutMillis = 800;
        cfg.statusPeriodMillis = 300;
        phone.model = "Pixel 7";
        phone.android = "14";
        phone.appVersion = "0.2.1";
        phone.battery = 80;
        phone.carrier = "Nuvani Mobile";
        srv = new TunnelServer(cfg, () -> phone.copy());
        srv.setToken(TOKEN);
        srv.start();
    }

    @AfterEach
    void stop() throws Exception {
        for (AutoCloseable c : toClose) c.close();
        srv.stop();
    }

    Socket connect() throws IOException {
        Socket s = new Socket(LOOPBACK, srv.port());
        s.setSoTimeout(5000);
        toClose.add(s);
        return s;
    }

    Socket open(int kind, InetAddress a, int port, byte[] token) throws IOException {
        Socket s = connect();
        s.getOutputStream().write(Wire.encode(kind, token, a, port));
        return s;
    }

    static int status(Socket s) throws IOException {
        return s.getInputStream().read();
    }

    void waitForConnections(int n) throws InterruptedException {
        long end = System.currentTimeMillis() + 5000;
        while (srv.openConnections() != n && System.currentTimeMillis() < end) Thread.sleep(20);
        assertEquals(n, srv.openConnections(), "connections held by the core");
    }

    /** Reads to the end of stream, then answers "ECHO:" and what it read, then closes. */
    ServerSocket echoServer(InetAddress a) throws IOException {
        ServerSocket ss = new ServerSocket(0, 50, a);
        toClose.add(ss);
        Thread t = new Thread(() -> {
            while (!ss.isClosed()) {
                try (Socket c = ss.accept()) {
                    byte[] got = c.getInputStream().readAllBytes();
                    OutputStream o = c.getOutputStream();
                    o.write("ECHO:".getBytes(StandardCharsets.UTF_8));
                    o.write(got);
                } catch (IOException e) {
                    return;
                }
            }
        });
        t.setDaemon(true);
        t.start();
        return ss;
    }

    /** Greets first and half-closes, then collects what the other side sends until its end. */
    ServerSocket greeter(CompletableFuture<byte[]> received) throws IOException {
        ServerSocket ss = new ServerSocket(0, 50, LOOPBACK);
        toClose.add(ss);
        Thread t = new Thread(() -> {
            try (Socket c = ss.accept()) {
                c.getOutputStream().write("hi".getBytes(StandardCharsets.UTF_8));
                c.shutdownOutput();
                received.complete(c.getInputStream().readAllBytes());
            } catch (IOException e) {
                received.completeExceptionally(e);
            }
        });
        t.setDaemon(true);
        t.start();
        return ss;
    }

    /**
     * A destination that records what arrives until the connection ends, whether by the peer's
     * close or by its reset: both are an end, and which of them comes first is a race that a cut
     * flow may legitimately lose either way.
     */
    ServerSocket endRecorder(CompletableFuture<byte[]> received) throws IOException {
        ServerSocket ss = new ServerSocket(0, 50, LOOPBACK);
        toClose.add(ss);
        Thread t = new Thread(() -> {
            try (Socket c = ss.accept()) {
                ByteArrayOutputStream seen = new ByteArrayOutputStream();
                byte[] buf = new byte[4096];
                try {
                    for (int n; (n = c.getInputStream().read(buf)) > 0; ) seen.write(buf, 0, n);
                } catch (SocketException reset) {
                    // Ended by a reset: what arrived before it is what the destination got.
                }
                received.complete(seen.toByteArray());
            } catch (IOException e) {
                received.completeExceptionally(e);
            }
        });
        t.setDaemon(true);
        t.start();
        return ss;
    }

    static byte[] frame(byte[] payload) {
        return ByteBuffer.allocate(2 + payload.length).putShort((short) payload.length).put(payload).array();
    }

    static byte[] readFrame(InputStream in) throws IOException {
        DataInputStream d = new DataInputStream(in);
        int n = d.readUnsignedShort();
        byte[] b = new byte[n];
        d.readFully(b);
        return b;
    }

    // ---- status bytes ----

    @Test
    void eachStatusByteFromTheCaseThatCausesIt() throws Exception {
        ServerSocket echo = echoServer(LOOPBACK);
        ServerSocket closed = new ServerSocket(0, 1, LOOPBACK);
        int closedPort = closed.getLocalPort();
        closed.close();
        // A listener that never accepts, its queue full: further connects hang, so they time out.
        ServerSocket full = new ServerSocket(0, 1, LOOPBACK);
        toClose.add(full);
        for (int i = 0; i < 3; i++) {
            Socket f = new Socket();
            toClose.add(f);
            try {
                f.connect(full.getLocalSocketAddress(), 200);
            } catch (IOException e) {
                // the queue is full already
            }
        }
        byte[] wrong = TOKEN.clone();
        wrong[15] ^= 1;
        InetAddress multicast = InetAddress.getByName("224.0.0.1");  // TCP to it: network unreachable

        Object[][] cases = {
            {"success", Wire.encode(1, TOKEN, LOOPBACK, echo.getLocalPort()), Wire.STATUS_OK},
            {"wrong token", Wire.encode(1, wrong, LOOPBACK, echo.getLocalPort()), Wire.STATUS_AUTH_FAILED},
            {"refused", Wire.encode(1, TOKEN, LOOPBACK, closedPort), Wire.STATUS_REFUSED},
            {"framed refused", Wire.encode(4, TOKEN, LOOPBACK, closedPort), Wire.STATUS_REFUSED},
            {"timeout", Wire.encode(1, TOKEN, LOOPBACK, full.getLocalPort()), Wire.STATUS_TIMEOUT},
            {"unreachable", Wire.encode(1, TOKEN, multicast, 80), Wire.STATUS_UNREACHABLE},
            {"bad magic", new byte[] {'N', 'X', 1, 1}, Wire.STATUS_BAD_REQUEST},
            {"bad version", new byte[] {'N', 'V', 9, 1}, Wire.STATUS_BAD_REQUEST},
            {"bad kind", new byte[] {'N', 'V', 1, 7}, Wire.STATUS_BAD_REQUEST},
            {"bad family", badFamily(), Wire.STATUS_BAD_REQUEST},
        };
        for (Object[] c : cases) {
            Socket s = connect();
            s.getOutputStream().write((byte[]) c[1]);
            assertEquals((int) c[2], status(s), (String) c[0]);
            s.close();
        }

        // A local address the phone does not have: the connect fails for another reason.
        cfg.bindAddress = InetAddress.getByName("203.0.113.9");
        Socket s = open(1, LOOPBACK, echo.getLocalPort(), TOKEN);
        assertEquals(Wire.STATUS_CONNECT_FAILED, status(s));
        cfg.bindAddress = null;

        // Before any start command every request is refused.
        srv.setToken(null);
        assertEquals(Wire.STATUS_AUTH_FAILED, status(open(3, null, 0, TOKEN)));
        waitForConnections(0);
    }

    private static byte[] badFamily() {
        byte[] b = Wire.encode(1, TOKEN, LOOPBACK, 1);
        b[20] = 5;
        return b;
    }

    // ---- kind 1 ----

    @Test
    void rawTcpPassesTheHalfCloseOnInBothDirections() throws Exception {
        ServerSocket echo = echoServer(LOOPBACK);
        Socket s = open(1, LOOPBACK, echo.getLocalPort(), TOKEN);
        assertEquals(0, status(s));
        s.getOutputStream().write("request".getBytes(StandardCharsets.UTF_8));
        s.shutdownOutput();
        assertEquals("ECHO:request", new String(s.getInputStream().readAllBytes(), StandardCharsets.UTF_8));

        CompletableFuture<byte[]> got = new CompletableFuture<>();
        ServerSocket g = greeter(got);
        Socket t = open(1, LOOPBACK, g.getLocalPort(), TOKEN);
        assertEquals(0, status(t));
        assertEquals("hi", new String(t.getInputStream().readAllBytes(), StandardCharsets.UTF_8));
        t.getOutputStream().write("still talking".getBytes(StandardCharsets.UTF_8));
        t.shutdownOutput();
        assertEquals("still talking", new String(got.get(5, TimeUnit.SECONDS), StandardCharsets.UTF_8));
        waitForConnections(0);
    }

    @Test
    void rawTcpToAnIpv6Destination() throws Exception {
        InetAddress v6 = InetAddress.getByName("::1");
        ServerSocket echo = echoServer(v6);
        Socket s = open(1, v6, echo.getLocalPort(), TOKEN);
        assertEquals(0, status(s));
        s.getOutputStream().write("six".getBytes(StandardCharsets.UTF_8));
        s.shutdownOutput();
        assertEquals("ECHO:six", new String(s.getInputStream().readAllBytes(), StandardCharsets.UTF_8));
    }

    @Test
    void flowBytesSentWithTheRequestAreKept() throws Exception {
        ServerSocket echo = echoServer(LOOPBACK);
        Socket s = connect();
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        b.write(Wire.encode(1, TOKEN, LOOPBACK, echo.getLocalPort()));
        b.write("early".getBytes(StandardCharsets.UTF_8));
        s.getOutputStream().write(b.toByteArray());
        s.shutdownOutput();
        assertEquals(0, status(s));
        assertEquals("ECHO:early", new String(s.getInputStream().readAllBytes(), StandardCharsets.UTF_8));
    }

    // ---- kind 4 ----

    @Test
    void framedTcpCarriesTheHalfCloseAsAnEmptyFrameBothWays() throws Exception {
        ServerSocket echo = echoServer(LOOPBACK);
        Socket s = open(4, LOOPBACK, echo.getLocalPort(), TOKEN);
        assertEquals(0, status(s));
        byte[] big = new byte[Wire.MAX_FRAME];
        for (int i = 0; i < big.length; i++) big[i] = (byte) (i * 7);
        OutputStream o = s.getOutputStream();
        o.write(frame(big));
        o.write(frame(new byte[0]));  // our end of stream; the connection stays open for the answer
        ByteArrayOutputStream answer = new ByteArrayOutputStream();
        while (true) {
            byte[] f = readFrame(s.getInputStream());
            if (f.length == 0) break;
            assertTrue(f.length <= Wire.MAX_FRAME);
            answer.write(f);
        }
        byte[] want = new byte[5 + big.length];
        System.arraycopy("ECHO:".getBytes(StandardCharsets.UTF_8), 0, want, 0, 5);
        System.arraycopy(big, 0, want, 5, big.length);
        assertArrayEquals(want, answer.toByteArray());
        assertEquals(-1, s.getInputStream().read(), "the flow ends once both directions have");

        CompletableFuture<byte[]> got = new CompletableFuture<>();
        ServerSocket g = greeter(got);
        Socket t = open(4, LOOPBACK, g.getLocalPort(), TOKEN);
        assertEquals(0, status(t));
        assertEquals("hi", new String(readFrame(t.getInputStream()), StandardCharsets.UTF_8));
        assertEquals(0, readFrame(t.getInputStream()).length, "the destination's half-close");
        t.getOutputStream().write(frame("after".getBytes(StandardCharsets.UTF_8)));
        t.getOutputStream().write(frame(new byte[0]));
        assertEquals("after", new String(got.get(5, TimeUnit.SECONDS), StandardCharsets.UTF_8));
        waitForConnections(0);
    }

    @Test
    void closingAFramedFlowBeforeItsEndAbortsIt() throws Exception {
        CompletableFuture<byte[]> got = new CompletableFuture<>();
        ServerSocket g = endRecorder(got);
        Socket t = open(4, LOOPBACK, g.getLocalPort(), TOKEN);
        assertEquals(0, status(t));
        t.getOutputStream().write(frame("partial".getBytes(StandardCharsets.UTF_8)));
        t.getOutputStream().write(new byte[] {0, 9, 'x'});  // a frame cut short
        t.close();
        // The destination sees the connection end (a reset, or a close when the reset loses the
        // race) rather than waiting for the rest of the frame; how much got there first is a race
        // with that reset too.
        String seen = new String(got.get(5, TimeUnit.SECONDS), StandardCharsets.UTF_8);
        assertTrue("partialx".startsWith(seen), seen);
        waitForConnections(0);
    }

    // ---- kind 5 ----

    @Test
    void earlyFramesRideBehindTheRequestAndGoOutOnceConnected() throws Exception {
        ServerSocket echo = echoServer(LOOPBACK);
        // More than the flow holds before it is connected: the rest waits in the socket.
        byte[] big = new byte[300_000];
        for (int i = 0; i < big.length; i++) big[i] = (byte) (i * 13);
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        b.write(Wire.encode(Wire.KIND_TCP_EARLY, TOKEN, LOOPBACK, echo.getLocalPort()));
        for (int off = 0; off < big.length; off += Wire.MAX_FRAME) {
            int n = Math.min(Wire.MAX_FRAME, big.length - off);
            b.write(frame(java.util.Arrays.copyOfRange(big, off, off + n)));
        }
        b.write(frame(new byte[0]));
        Socket s = connect();
        s.getOutputStream().write(b.toByteArray());
        assertEquals(0, status(s), "the status byte comes first on the way back");
        ByteArrayOutputStream answer = new ByteArrayOutputStream();
        while (true) {
            byte[] f = readFrame(s.getInputStream());
            if (f.length == 0) break;
            answer.write(f);
        }
        byte[] want = new byte[5 + big.length];
        System.arraycopy("ECHO:".getBytes(StandardCharsets.UTF_8), 0, want, 0, 5);
        System.arraycopy(big, 0, want, 5, big.length);
        assertArrayEquals(want, answer.toByteArray());
        waitForConnections(0);
    }

    @Test
    void earlyFramesOfAFailedConnectAreDroppedWithTheFlow() throws Exception {
        ServerSocket closed = new ServerSocket(0, 1, LOOPBACK);
        int port = closed.getLocalPort();
        closed.close();
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        b.write(Wire.encode(Wire.KIND_TCP_EARLY, TOKEN, LOOPBACK, port));
        b.write(frame("lost".getBytes(StandardCharsets.UTF_8)));
        Socket s = connect();
        s.getOutputStream().write(b.toByteArray());
        assertEquals(Wire.STATUS_REFUSED, status(s));
        assertEquals(-1, s.getInputStream().read(), "nothing follows a refusal");
        // A wrong token is refused before anything is held.
        Socket t = connect();
        t.getOutputStream().write(Wire.encode(Wire.KIND_TCP_EARLY, new byte[Wire.TOKEN_LEN], LOOPBACK, port));
        t.getOutputStream().write(frame("x".getBytes(StandardCharsets.UTF_8)));
        assertEquals(Wire.STATUS_AUTH_FAILED, status(t));
        waitForConnections(0);
    }

    /**
     * The core reads a request with whatever follows it in one go; what followed is the flow's.
     * The cases run on one server in turn, so each later flow gets buffers an earlier one filled:
     * the exact answers also show that no flow sees another's bytes.
     */
    @Test
    void bytesThatCameWithTheRequestAreTheFlowsFirstBytes() throws Exception {
        ServerSocket echo = echoServer(LOOPBACK);
        ServerSocket echo6 = echoServer(InetAddress.getByName("::1"));
        record Case(String name, int kind, InetAddress to, int port, int size) {}
        Case[] cases = {
            new Case("a large first flow that leaves its buffers full", Wire.KIND_TCP_EARLY, LOOPBACK, echo.getLocalPort(), 60_000),
            // 27 bytes of request, so the first read ends 10 bytes into the frame's payload.
            new Case("a frame cut by the end of the first read", Wire.KIND_TCP_EARLY, LOOPBACK, echo.getLocalPort(), 20),
            new Case("the longest request, filling the first read", Wire.KIND_TCP_EARLY, echo6.getInetAddress(), echo6.getLocalPort(), 3),
            new Case("framed, sent before the status", Wire.KIND_TCP_FRAMED, LOOPBACK, echo.getLocalPort(), 1),
        };
        for (Case c : cases) {
            byte[] payload = new byte[c.size];
            for (int i = 0; i < payload.length; i++) payload[i] = (byte) ('a' + (i + c.size) % 26);
            ByteArrayOutputStream b = new ByteArrayOutputStream();
            b.write(Wire.encode(c.kind, TOKEN, c.to, c.port));
            b.write(frame(payload));
            b.write(frame(new byte[0]));
            Socket s = connect();
            s.getOutputStream().write(b.toByteArray());
            assertEquals(0, status(s), c.name);
            ByteArrayOutputStream answer = new ByteArrayOutputStream();
            for (byte[] f; (f = readFrame(s.getInputStream())).length > 0; ) answer.write(f);
            assertEquals("ECHO:" + new String(payload, StandardCharsets.US_ASCII), answer.toString(StandardCharsets.US_ASCII), c.name);
        }

        java.net.DatagramSocket peer = new java.net.DatagramSocket(0, LOOPBACK);
        toClose.add(peer);
        peer.setSoTimeout(5000);
        ByteArrayOutputStream u = new ByteArrayOutputStream();
        u.write(Wire.encode(Wire.KIND_UDP, TOKEN, LOOPBACK, peer.getLocalPort()));
        u.write(frame("q1".getBytes(StandardCharsets.UTF_8)));
        u.write(frame(new byte[0]));
        Socket us = connect();
        us.getOutputStream().write(u.toByteArray());
        assertEquals(0, status(us));
        for (String want : new String[] {"q1", ""}) {
            java.net.DatagramPacket p = new java.net.DatagramPacket(new byte[100], 100);
            peer.receive(p);
            assertEquals(want, new String(p.getData(), 0, p.getLength(), StandardCharsets.UTF_8), "datagrams in order");
        }

        Socket cs = connect();
        ByteArrayOutputStream cb = new ByteArrayOutputStream();
        cb.write(Wire.encode(Wire.KIND_CONTROL, TOKEN, null, 0));
        cb.write("{\"t\":\"ping\",\"id\":41}\n{\"t\":\"pi".getBytes(StandardCharsets.UTF_8));
        cs.getOutputStream().write(cb.toByteArray());
        cs.getOutputStream().write("ng\",\"id\":42}\n".getBytes(StandardCharsets.UTF_8));
        assertEquals(0, status(cs));
        java.io.BufferedReader in = new java.io.BufferedReader(new java.io.InputStreamReader(cs.getInputStream(), StandardCharsets.UTF_8));
        List<Long> pongs = new ArrayList<>();
        while (pongs.size() < 2) {
            java.util.Map<String, Object> m = Json.parseObject(in.readLine());
            if ("pong".equals(m.get("t"))) pongs.add((Long) m.get("id"));
        }
        assertEquals(List.of(41L, 42L), pongs, "a ping that came with the request, then one cut across reads");
    }

    // ---- kind 6 ----

    @Test
    void echoRequestsAreAnsweredOnlyWhenTheFarSideAnswers() throws Exception {
        java.util.List<String> asked = java.util.Collections.synchronizedList(new ArrayList<>());
        cfg.echoTimeoutMillis = 200;
        cfg.pinger = (address, payload, timeout) -> {
            asked.add(address.getHostAddress() + " " + new String(payload, StandardCharsets.UTF_8));
            return address.isLoopbackAddress();
        };
        Socket s = open(Wire.KIND_ECHO, LOOPBACK, 0, TOKEN);
        assertEquals(0, status(s));
        byte[] req = {0x01, 0x02, 0x00, 0x07, 'a', 'b', 'c'};
        s.getOutputStream().write(frame(new byte[] {9}));  // too short to name a request: ignored
        s.getOutputStream().write(frame(req));
        assertArrayEquals(req, readFrame(s.getInputStream()), "identifier, sequence and payload come back");

        Socket far = open(Wire.KIND_ECHO, InetAddress.getByName("192.0.2.1"), 0, TOKEN);
        assertEquals(0, status(far));
        far.getOutputStream().write(frame(req));
        far.setSoTimeout(1000);
        org.junit.jupiter.api.Assertions.assertThrows(SocketTimeoutException.class, () -> far.getInputStream().read(),
                "no reply from the far side: no answer at all");
        assertEquals(java.util.List.of("127.0.0.1 abc", "192.0.2.1 abc"), asked);

        cfg.pinger = null;
        assertEquals(Wire.STATUS_BAD_REQUEST, status(open(Wire.KIND_ECHO, LOOPBACK, 0, TOKEN)), "a phone that cannot ping");
    }

    // ---- kind 2 ----

    @Test
    void udpDatagramsTravelInFramesIncludingEmptyOnes() throws Exception {
        java.net.DatagramSocket peer = new java.net.DatagramSocket(0, LOOPBACK);
        toClose.add(peer);
        peer.setSoTimeout(5000);
        Socket s = open(2, LOOPBACK, peer.getLocalPort(), TOKEN);
        assertEquals(0, status(s));
        byte[] largest = new byte[65507];  // the largest IPv4 UDP payload
        largest[65506] = 9;
        for (byte[] d : new byte[][] {"one".getBytes(StandardCharsets.UTF_8), new byte[0], largest}) {
            s.getOutputStream().write(frame(d));
            java.net.DatagramPacket p = new java.net.DatagramPacket(new byte[70000], 70000);
            peer.receive(p);
            assertEquals(d.length, p.getLength());
            // Answer each: it comes back as a frame of the same length.
            peer.send(new java.net.DatagramPacket(p.getData(), p.getLength(), p.getSocketAddress()));
            assertArrayEquals(d, readFrame(s.getInputStream()));
        }
    }

    @Test
    void udpRepliesComeOnlyFromTheDestinationAndRefusedDestinationsGetTheirStatus() throws Exception {
        java.net.DatagramSocket peer = new java.net.DatagramSocket(0, LOOPBACK);
        java.net.DatagramSocket stranger = new java.net.DatagramSocket(0, LOOPBACK);
        toClose.add(peer);
        toClose.add(stranger);
        peer.setSoTimeout(5000);
        Socket s = open(2, LOOPBACK, peer.getLocalPort(), TOKEN);
        assertEquals(0, status(s));
        s.getOutputStream().write(frame("q".getBytes(StandardCharsets.UTF_8)));
        java.net.DatagramPacket p = new java.net.DatagramPacket(new byte[10], 10);
        peer.receive(p);
        byte[] junk = "junk".getBytes(StandardCharsets.UTF_8);
        stranger.send(new java.net.DatagramPacket(junk, junk.length, p.getSocketAddress()));
        byte[] real = "real".getBytes(StandardCharsets.UTF_8);
        peer.send(new java.net.DatagramPacket(real, real.length, p.getSocketAddress()));
        assertArrayEquals(real, readFrame(s.getInputStream()));

        // The system refuses UDP to the broadcast address outright.
        assertEquals(Wire.STATUS_CONNECT_FAILED, status(open(2, InetAddress.getByName("255.255.255.255"), 9, TOKEN)));
    }

    @Test
    void dnsQueriesOfThePcAreAnsweredByThePhonesDnsServer() throws Exception {
        Dnsmasq dns = new Dnsmasq();
        toClose.add(dns);
        cfg.dnsServers = () -> List.of(new InetSocketAddress(LOOPBACK, dns.port));
        Socket s = open(2, InetAddress.getByName("198.18.0.53"), 53, TOKEN);
        assertEquals(0, status(s));
        s.getOutputStream().write(frame(Dnsmasq.query(0x1234, "nuvani.test", 1)));
        byte[] a = readFrame(s.getInputStream());
        assertEquals(0x12, a[0]);
        assertEquals(0x34, a[1]);
        assertTrue(Dnsmasq.contains(a, new byte[] {(byte) 203, 0, 113, 7}), "A record");
        // Any record type: the query is forwarded as it is.
        s.getOutputStream().write(frame(Dnsmasq.query(0x4321, "nuvani.test", 16)));
        byte[] txt = readFrame(s.getInputStream());
        assertTrue(Dnsmasq.contains(txt, "phone side".getBytes(StandardCharsets.UTF_8)), "TXT record");

        // Over TCP too (a resolver retrying a truncated answer): length-prefixed messages, here
        // behind the request of an early-data flow.
        byte[] q = Dnsmasq.query(0x5678, "nuvani.test", 1);
        byte[] msg = ByteBuffer.allocate(2 + q.length).putShort((short) q.length).put(q).array();
        Socket t = connect();
        ByteArrayOutputStream req = new ByteArrayOutputStream();
        req.write(Wire.encode(Wire.KIND_TCP_EARLY, TOKEN, InetAddress.getByName("198.18.0.53"), 53));
        req.write(frame(msg));
        t.getOutputStream().write(req.toByteArray());
        assertEquals(0, status(t));
        byte[] f = readFrame(t.getInputStream());
        int len = ((f[0] & 0xff) << 8) | (f[1] & 0xff);
        assertEquals(f.length - 2, len, "one whole message");
        assertEquals(0x56, f[2]);
        assertEquals(0x78, f[3]);
        assertTrue(Dnsmasq.contains(f, new byte[] {(byte) 203, 0, 113, 7}), "A record over TCP");

        cfg.dnsServers = List::of;
        assertEquals(Wire.STATUS_UNREACHABLE, status(open(2, InetAddress.getByName("198.18.0.53"), 53, TOKEN)));
        assertEquals(Wire.STATUS_UNREACHABLE, status(open(1, InetAddress.getByName("198.18.0.53"), 53, TOKEN)));
    }

    // ---- kind 3 ----

    @Test
    void controlChannelReportsStatusAnswersPingsAndTakesTune() throws Exception {
        Socket s = open(3, null, 0, TOKEN);
        assertEquals(0, status(s));
        java.io.BufferedReader in = new java.io.BufferedReader(new java.io.InputStreamReader(s.getInputStream(), StandardCharsets.UTF_8));
        java.util.Map<String, Object> first = Json.parseObject(in.readLine());
        assertEquals("status", first.get("t"));
        for (String k : new String[] {"model", "android", "appVersion", "battery", "charging", "tempC", "net", "signalLevel",
                "signalDbm", "carrier"}) {
            assertTrue(first.containsKey(k), k);
        }
        assertEquals("Pixel 7", first.get("model"));

        OutputStream o = s.getOutputStream();
        String lines = "{\"t\":\"hello\",\"id\":0,\"ver\":\"0.2.1\"}\n"
                + "not json at all\n"
                + "{\"t\":\"ping\",\"id\":\"seven\"}\n"
                + "{\"t\":\"whatever\",\"id\":3}\r\n"
                + "{\"t\":\"ping\",\"id\":7,\"ver\":\"0.2.1\"}\r\n"
                + "{\"t\":\"ping\",\"id\":1099511627776,\"ver\":\"0.2.1\"}\n"
                + "{\"t\":\"tune\",\"rcv\":1048576}\n";
        o.write(lines.getBytes(StandardCharsets.UTF_8));
        List<Long> pongs = new ArrayList<>();
        phone.battery = 15;
        boolean sawUpdate = false;
        long end = System.currentTimeMillis() + 5000;
        while ((pongs.size() < 2 || !sawUpdate) && System.currentTimeMillis() < end) {
            java.util.Map<String, Object> m = Json.parseObject(in.readLine());
            if ("pong".equals(m.get("t"))) pongs.add((Long) m.get("id"));
            if ("status".equals(m.get("t")) && Long.valueOf(15).equals(m.get("battery"))) sawUpdate = true;
        }
        assertEquals(List.of(7L, 1099511627776L), pongs, "one pong per well-formed ping, same id");
        assertTrue(sawUpdate, "a periodic status carries the new battery value");
        assertEquals(1048576, srv.receiveBuffer());
        o.write("{\"t\":\"tune\",\"rcv\":1}\n{\"t\":\"ping\",\"id\":8}\n".getBytes(StandardCharsets.UTF_8));
        while (!"pong".equals(Json.parseObject(in.readLine()).get("t"))) {
            // statuses in between
        }
        assertEquals(ControlFlow.MIN_TUNE, srv.receiveBuffer(), "an absurd size is clamped");
    }

    // ---- bad input and idle connections ----

    @Test
    void badInputEndsWithAStatusByteOrACloseAndLeaksNothing() throws Exception {
        // Closed without a request, as the PC does with stale pooled connections.
        connect().close();
        // Garbage.
        Socket g = connect();
        g.getOutputStream().write("GET / HTTP/1.1\r\n\r\n".getBytes(StandardCharsets.UTF_8));
        assertEquals(Wire.STATUS_BAD_REQUEST, status(g));
        assertEquals(-1, g.getInputStream().read());
        // A request that starts and never finishes is dropped after the deadline.
        Socket t = connect();
        t.getOutputStream().write(new byte[] {'N', 'V', 1, 1, 0, 0});
        long t0 = System.nanoTime();
        assertEquals(-1, t.getInputStream().read());
        assertTrue(System.nanoTime() - t0 < TimeUnit.SECONDS.toNanos(4));
        // A truncated request followed by a close.
        Socket c = connect();
        c.getOutputStream().write(new byte[] {'N', 'V', 1});
        c.close();
        // A control line over the limit.
        Socket l = open(3, null, 0, TOKEN);
        assertEquals(0, status(l));
        byte[] huge = new byte[ControlFlow.MAX_LINE + 10];
        java.util.Arrays.fill(huge, (byte) 'x');
        try {
            l.getOutputStream().write(huge);
        } catch (IOException e) {
            // closed while we were still writing: just as good
        }
        try {
            while (l.getInputStream().read() >= 0) {
                // statuses until the close
            }
        } catch (SocketTimeoutException e) {
            throw new AssertionError("an oversized line must end the channel");
        } catch (IOException e) {
            // reset: the channel was closed
        }
        // Oversized frames cannot exist (the length field tops out at 65,535); a frame header that
        // promises more than arrives is a cut frame, handled above.
        waitForConnections(0);
    }

    @Test
    void thousandsOfIdleConnectionsCostNoThreads() throws Exception {
        int before = Thread.activeCount();
        List<Socket> idle = new ArrayList<>();
        try {
            for (int i = 0; i < 2500; i++) idle.add(new Socket(LOOPBACK, srv.port()));
            waitForConnections(2500);
            assertTrue(Thread.activeCount() <= before + 1, "threads grew with idle connections");
            Socket s = open(3, null, 0, TOKEN);
            assertEquals(0, status(s), "the core still answers");
            s.close();
        } finally {
            for (Socket s : idle) s.close();
        }
        waitForConnections(0);
    }

    /** A private dnsmasq on a free loopback port with one A and one TXT record. */
    static final class Dnsmasq implements AutoCloseable {
        final int port;
        final Process proc;
        final java.nio.file.Path dir;

        // The port is one that was free for UDP a moment ago; dnsmasq also wants it for TCP and
        // exits when another socket holds that, so a start that ended is tried again elsewhere.
        Dnsmasq() throws IOException, InterruptedException {
            dir = java.nio.file.Files.createTempDirectory("nuvani-dns");
            String log = "";
            for (int attempt = 0; attempt < 5; attempt++) {
                int p;
                try (java.net.DatagramSocket probe = new java.net.DatagramSocket(0, LOOPBACK)) {
                    p = probe.getLocalPort();
                }
                Process started = start(p);
                if (answers(started, p)) {
                    port = p;
                    proc = started;
                    return;
                }
                stop(started);
                log = java.nio.file.Files.readString(dir.resolve("log"));
            }
            deleteDir();
            throw new IOException("dnsmasq did not start: " + log);
        }

        private Process start(int p) throws IOException {
            String bin = java.nio.file.Files.exists(java.nio.file.Path.of("/usr/sbin/dnsmasq")) ? "/usr/sbin/dnsmasq" : "dnsmasq";
            return new ProcessBuilder(bin, "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                    "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + p, "--user=root",
                    "--pid-file=" + dir.resolve("pid"), "--address=/nuvani.test/203.0.113.7",
                    "--txt-record=nuvani.test,phone side")
                    .redirectErrorStream(true).redirectOutput(dir.resolve("log").toFile()).start();
        }

        // Ready when it answers; false when it ended or stayed silent for 10 s.
        private static boolean answers(Process p, int port) throws IOException {
            long end = System.currentTimeMillis() + 10_000;
            try (java.net.DatagramSocket ds = new java.net.DatagramSocket()) {
                ds.setSoTimeout(200);
                while (System.currentTimeMillis() < end) {
                    byte[] q = query(1, "nuvani.test", 1);
                    ds.send(new java.net.DatagramPacket(q, q.length, LOOPBACK, port));
                    try {
                        ds.receive(new java.net.DatagramPacket(new byte[512], 512));
                        return true;
                    } catch (SocketTimeoutException e) {
                        if (!p.isAlive()) return false;
                    }
                }
            }
            return false;
        }

        private static void stop(Process p) {
            p.destroy();
            try {
                p.waitFor(5, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            p.destroyForcibly();
        }

        private void deleteDir() throws IOException {
            try (var files = java.nio.file.Files.walk(dir)) {
                files.sorted(java.util.Comparator.reverseOrder()).forEach(f -> f.toFile().delete());
            }
        }

        static byte[] query(int id, String name, int type) {
            ByteBuffer b = ByteBuffer.allocate(512);
            b.putShort((short) id).putShort((short) 0x0100).putShort((short) 1).putShort((short) 0).putShort((short) 0).putShort((short) 0);
            for (String label : name.split("\\.")) {
                b.put((byte) label.length()).put(label.getBytes(StandardCharsets.US_ASCII));
            }
            b.put((byte) 0).putShort((short) type).putShort((short) 1);
            return java.util.Arrays.copyOf(b.array(), b.position());
        }

        static boolean contains(byte[] hay, byte[] needle) {
            outer:
            for (int i = 0; i + needle.length <= hay.length; i++) {
                for (int j = 0; j < needle.length; j++) if (hay[i + j] != needle[j]) continue outer;
                return true;
            }
            return false;
        }

        @Override
        public void close() throws IOException {
            stop(proc);
            deleteDir();
        }
    }
}

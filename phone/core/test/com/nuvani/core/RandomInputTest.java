package com.nuvani.core;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.function.BooleanSupplier;
import java.util.function.Supplier;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * Random and cut input to every reader of the PC's bytes: the open request, the frame reader, and
 * the flows behind a real server on loopback. Each run uses one seed, printed with any failure;
 * -Dnuvani.seed=N repeats a run.
 */
class RandomInputTest {
    static final long SEED = Long.getLong("nuvani.seed", 0x4e5620261216L);
    static final byte[] TOKEN = WireTest.TOKEN;
    static final InetAddress LOOPBACK = InetAddress.getLoopbackAddress();

    final Random rnd = new Random(SEED);

    static String at(String what, int i) {
        return what + " (seed " + SEED + ", input " + i + ")";
    }

    static byte[] randomBytes(Random r, int max) {
        byte[] b = new byte[r.nextInt(max + 1)];
        r.nextBytes(b);
        return b;
    }

    /** A well-formed request of any kind and family, as the PC sends it. */
    static byte[] validRequest(Random r, byte[] token) throws IOException {
        int kind = 1 + r.nextInt(6);
        if (kind == Wire.KIND_CONTROL) return Wire.encode(kind, token, null, 0);
        byte[] a = new byte[r.nextBoolean() ? 4 : 16];
        r.nextBytes(a);
        return Wire.encode(kind, token, InetAddress.getByAddress(a), r.nextInt(65536));
    }

    /** A request as random input may make it: whole, cut, stretched, or with bytes flipped. */
    static byte[] mangledRequest(Random r) throws IOException {
        byte[] b = validRequest(r, TOKEN);
        switch (r.nextInt(4)) {
            case 0 -> b = Arrays.copyOf(b, r.nextInt(b.length + 1));
            case 1 -> {
                byte[] more = randomBytes(r, 30);
                byte[] c = Arrays.copyOf(b, b.length + more.length);
                System.arraycopy(more, 0, c, b.length, more.length);
                b = c;
            }
            case 2 -> {
                for (int k = 1 + r.nextInt(3); k > 0; k--) b[r.nextInt(b.length)] = (byte) r.nextInt(256);
            }
            default -> { }
        }
        return b;
    }

    // ---- the open request ----

    /**
     * Whatever arrived, the reader either asks for more (never beyond the largest request), refuses,
     * or parses exactly the fields the bytes hold; a request cut anywhere is waited for, not refused.
     */
    @Test
    void openRequestReaderOnRandomAndCutRequests() throws IOException {
        for (int i = 0; i < 50_000; i++) {
            byte[] b = switch (i % 3) {
                case 0 -> randomBytes(rnd, Wire.MAX_REQUEST_LEN + 8);
                default -> mangledRequest(rnd);
            };
            ByteBuffer buf = ByteBuffer.wrap(b);
            int need;
            Wire.OpenRequest req;
            try {
                need = Wire.needed(buf);
                req = Wire.parse(buf);
            } catch (RuntimeException e) {
                throw new AssertionError(at("reader threw on " + Arrays.toString(b), i), e);
            }
            assertEquals(0, buf.position(), at("the reader moved the buffer", i));
            if (need < 0) {
                assertNull(req, at("parsed a request the reader refused", i));
                continue;
            }
            assertTrue(need >= 4 && need <= Wire.MAX_REQUEST_LEN, at("asked for " + need + " bytes", i));
            if (b.length < need) {
                assertNull(req, at("parsed a request before it was whole", i));
                continue;
            }
            assertNotNull(req, at("a whole, well-formed request not parsed", i));
            assertEquals(b[3] & 0xff, req.kind, at("kind", i));
            assertArrayEquals(Arrays.copyOfRange(b, 4, 20), req.token, at("token", i));
            if (req.kind == Wire.KIND_CONTROL) {
                assertEquals(Wire.HEAD_LEN, need, at("control request length", i));
                continue;
            }
            int len = b[20] == 4 ? 4 : 16;
            assertEquals(Wire.HEAD_LEN + 1 + len + 2, need, at("request length for its family", i));
            byte[] addr = Arrays.copyOfRange(b, 21, 21 + len);
            byte[] got = req.address.getAddress();
            // Java gives an IPv4-mapped IPv6 address as its IPv4 form.
            if (got.length == 4 && len == 16) addr = Arrays.copyOfRange(addr, 12, 16);
            assertArrayEquals(addr, got, at("address", i));
            assertEquals(((b[21 + len] & 0xff) << 8) | (b[22 + len] & 0xff), req.port, at("port", i));
        }
        // Every cut of every kind of good request waits for the rest.
        for (int i = 0; i < 2_000; i++) {
            byte[] b = validRequest(rnd, TOKEN);
            for (int cut = 0; cut < b.length; cut++) {
                ByteBuffer part = ByteBuffer.wrap(b, 0, cut).slice();
                int need = Wire.needed(part);
                assertTrue(need > cut && need <= b.length, at("cut at " + cut + " of " + b.length + ": need " + need, i));
                assertNull(Wire.parse(part), at("parsed a cut request", i));
            }
        }
    }

    // ---- frames ----

    /** Frames taken from a buffer fed in random reads come out whole, in order, and nothing else. */
    @Test
    void frameReaderOverRandomReads() {
        for (int i = 0; i < 3_000; i++) {
            ByteArrayOutputStream stream = new ByteArrayOutputStream();
            List<byte[]> want = new ArrayList<>();
            for (int f = rnd.nextInt(8); f > 0; f--) {
                byte[] p = randomBytes(rnd, rnd.nextInt(10) == 0 ? Wire.MAX_FRAME : 40);
                want.add(p);
                stream.write(p.length >> 8);
                stream.write(p.length & 0xff);
                stream.writeBytes(p);
            }
            // A cut frame at the end, or a header claiming more than will ever come.
            byte[] tail = randomBytes(rnd, 5);
            stream.writeBytes(tail);
            byte[] all = stream.toByteArray();

            List<byte[]> got = new ArrayList<>();
            ByteBuffer buf = ByteBuffer.allocate(2 + Wire.MAX_FRAME + 64);  // fill mode, as a flow keeps it
            int off = 0;
            while (off < all.length) {
                int n = Math.min(all.length - off, Math.min(buf.remaining(), 1 + rnd.nextInt(rnd.nextBoolean() ? 7 : 70_000)));
                buf.put(all, off, n);
                off += n;
                buf.flip();
                ByteBuffer p;
                while (true) {
                    int before = buf.position();
                    p = Wire.nextFrame(buf);
                    if (p == null) {
                        assertEquals(before, buf.position(), at("a missing frame moved the buffer", i));
                        break;
                    }
                    byte[] b = new byte[p.remaining()];
                    p.get(b);
                    got.add(b);
                }
                buf.compact();
            }
            assertEquals(want.size() + wholeFramesIn(tail), got.size(), at("frame count", i));
            for (int k = 0; k < want.size(); k++) assertArrayEquals(want.get(k), got.get(k), at("frame " + k, i));
        }
    }

    /** Frames the random tail happens to hold whole (a zero-length header, say). */
    static int wholeFramesIn(byte[] tail) {
        int n = 0;
        int at = 0;
        while (tail.length - at >= 2) {
            int len = ((tail[at] & 0xff) << 8) | (tail[at + 1] & 0xff);
            if (tail.length - at - 2 < len) break;
            at += 2 + len;
            n++;
        }
        return n;
    }

    // ---- the server ----

    TunnelServer srv;
    final List<AutoCloseable> toClose = new ArrayList<>();

    @BeforeEach
    void start() throws IOException {
        TunnelConfig cfg = new TunnelConfig();
        cfg.port = 0;
        cfg.requestDeadlineMillis = 300;
        cfg.idleBeforeRequestMillis = 1000;
        cfg.connectTimeoutMillis = 500;
        cfg.statusPeriodMillis = 300;
        PhoneStatus phone = new PhoneStatus();
        phone.model = "Pixel 7";
        srv = new TunnelServer(cfg, () -> phone.copy());
        srv.setToken(TOKEN);
        srv.start();
    }

    @AfterEach
    void stop() throws Exception {
        for (AutoCloseable c : toClose) c.close();
        srv.stop();
    }

    static int openDescriptors() {
        String[] fds = new File("/proc/self/fd").list();
        return fds == null ? -1 : fds.length;
    }

    static void waitFor(BooleanSupplier ok, Supplier<String> what) throws InterruptedException {
        long end = System.currentTimeMillis() + 10_000;
        while (!ok.getAsBoolean()) {
            if (System.currentTimeMillis() > end) fail(what.get() + " (seed " + SEED + ")");
            Thread.sleep(20);
        }
    }

    /** A destination that takes whatever comes and closes when its peer does. */
    ServerSocket sink() throws IOException {
        ServerSocket ss = new ServerSocket(0, 200, LOOPBACK);
        toClose.add(ss);
        Thread t = new Thread(() -> {
            while (!ss.isClosed()) {
                try {
                    Socket c = ss.accept();
                    Thread r = new Thread(() -> {
                        try (c) {
                            c.getInputStream().transferTo(OutputStreamSink.INSTANCE);
                        } catch (IOException e) {
                            // reset by the phone: fine
                        }
                    });
                    r.setDaemon(true);
                    r.start();
                } catch (IOException e) {
                    return;
                }
            }
        });
        t.setDaemon(true);
        t.start();
        return ss;
    }

    static final class OutputStreamSink extends java.io.OutputStream {
        static final OutputStreamSink INSTANCE = new OutputStreamSink();

        @Override
        public void write(int b) { }

        @Override
        public void write(byte[] b, int off, int len) { }
    }

    /** Control lines as a confused or hostile PC might send them. */
    static byte[] randomLines(Random r) {
        String[] pieces = {
            "{\"t\":\"ping\",\"id\":", "{\"t\":\"tune\",\"rcv\":", "{\"t\":\"hello\"}", "{\"t\":", "}", "\"", "\\u00", "[",
            "-9223372036854775809", "1e999", "null", "\r", "\n", "\n", "\u00ff\u00fe", "{\"t\":\"ping\",\"id\":7}\n",
        };
        StringBuilder s = new StringBuilder();
        for (int k = r.nextInt(40); k > 0; k--) {
            if (r.nextInt(5) == 0) s.append((char) r.nextInt(0x800));
            else s.append(pieces[r.nextInt(pieces.length)]);
        }
        byte[] text = s.toString().getBytes(StandardCharsets.UTF_8);
        if (r.nextInt(20) == 0) {  // a line past the limit
            byte[] longLine = new byte[ControlFlow.MAX_LINE + 10];
            Arrays.fill(longLine, (byte) 'x');
            return longLine;
        }
        return text;
    }

    /**
     * A few hundred connections of garbage: random bytes, cut requests, requests of every kind
     * followed by random frames or lines, closed at random moments. Afterwards every connection and
     * descriptor is gone and a good request on a new connection is served as usual.
     */
    @Test
    void garbageNeverLeaksOrStopsTheServer() throws Exception {
        ServerSocket tcpSink = sink();
        DatagramSocket udpSink = new DatagramSocket(0, LOOPBACK);
        toClose.add(udpSink);
        // One good exchange first, so that what the JVM opens once is in the baseline.
        controlWorks();
        waitFor(() -> srv.openConnections() == 0, () -> "the first control channel not closed");
        int baseline = openDescriptors();

        List<Socket> open = new ArrayList<>();
        for (int i = 0; i < 300; i++) {
            ByteArrayOutputStream b = new ByteArrayOutputStream();
            switch (i % 6) {
                case 0 -> b.writeBytes(randomBytes(rnd, 60));
                case 1 -> b.writeBytes(mangledRequest(rnd));
                case 2 -> {
                    b.writeBytes(Wire.encode(Wire.KIND_CONTROL, TOKEN, null, 0));
                    b.writeBytes(randomLines(rnd));
                }
                case 3 -> {
                    b.writeBytes(Wire.encode(Wire.KIND_UDP, TOKEN, LOOPBACK, udpSink.getLocalPort()));
                    b.writeBytes(randomBytes(rnd, 300));
                }
                case 4 -> {
                    int kind = rnd.nextBoolean() ? Wire.KIND_TCP_FRAMED : Wire.KIND_TCP_EARLY;
                    b.writeBytes(Wire.encode(kind, TOKEN, LOOPBACK, tcpSink.getLocalPort()));
                    b.writeBytes(randomBytes(rnd, 300));
                }
                default -> {
                    byte[] wrong = TOKEN.clone();
                    wrong[rnd.nextInt(16)] ^= (byte) (1 + rnd.nextInt(255));
                    b.writeBytes(validRequest(rnd, wrong));
                    b.writeBytes(randomBytes(rnd, 20));
                }
            }
            Socket s = new Socket(LOOPBACK, srv.port());
            s.setSoTimeout(5000);
            try {
                s.getOutputStream().write(b.toByteArray());
            } catch (IOException e) {
                // the phone refused and reset before all of it was written
            }
            // Closed now, half-closed, or left open until the end.
            switch (rnd.nextInt(3)) {
                case 0 -> s.close();
                case 1 -> {
                    try {
                        s.shutdownOutput();
                    } catch (IOException e) {
                        // already reset
                    }
                    open.add(s);
                }
                default -> open.add(s);
            }
        }
        controlWorks();
        for (Socket s : open) s.close();
        waitFor(() -> srv.openConnections() == 0, () -> "connections still held after garbage: " + srv.openConnections());
        waitFor(() -> openDescriptors() <= baseline, () -> "descriptors grew from " + baseline + " to " + openDescriptors());
        assertTrue(srv.isRunning(), "the server stopped (seed " + SEED + ")");
        controlWorks();
    }

    /** A control request is accepted and the phone's status line follows. */
    void controlWorks() throws IOException {
        try (Socket s = new Socket(LOOPBACK, srv.port())) {
            s.setSoTimeout(5000);
            s.getOutputStream().write(Wire.encode(Wire.KIND_CONTROL, TOKEN, null, 0));
            InputStream in = s.getInputStream();
            assertEquals(Wire.STATUS_OK, in.read(), "control status after garbage (seed " + SEED + ")");
            StringBuilder line = new StringBuilder();
            for (int c; (c = in.read()) != '\n' && c >= 0; ) line.append((char) c);
            assertTrue(line.toString().contains("\"Pixel 7\""), "status line after garbage: " + line + " (seed " + SEED + ")");
        }
    }
}

package com.nuvani.sim;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.nuvani.core.TunnelConfig;
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.File;
import java.io.IOException;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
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
 * Random and cut messages to the emulated adbd, as a broken or hostile host might send them. One
 * seed per run, printed with any failure; -Dnuvani.seed=N repeats a run.
 */
class AdbdRandomInputTest {
    static final long SEED = Long.getLong("nuvani.seed", 0x4e5620261216L);
    static final InetAddress LO = InetAddress.getLoopbackAddress();
    static final int[] COMMANDS = {
        AdbMessage.CNXN, AdbMessage.AUTH, AdbMessage.OPEN, AdbMessage.OKAY, AdbMessage.CLSE, AdbMessage.WRTE,
        AdbMessage.STLS, 0x12345678,
    };
    // Services a host may name; none of them changes the phone for later tests.
    static final String[] SERVICES = {
        "shell:echo hi", "shell,v2,raw:getprop ro.product.model", "tcp:1", "tcp:99999", "tcp:", "localabstract:x",
        "sync:", "", "shell:", "exec:cat", "\u0000\u00ff",
    };

    final Random rnd = new Random(SEED);

    static String at(String what, int i) {
        return what + " (seed " + SEED + ", input " + i + ")";
    }

    static byte[] header(int cmd, int a0, int a1, int len, int magic) {
        return ByteBuffer.allocate(AdbMessage.HEADER).order(ByteOrder.LITTLE_ENDIAN)
            .putInt(cmd).putInt(a0).putInt(a1).putInt(len).putInt(0).putInt(magic).array();
    }

    byte[] randomPayload() {
        if (rnd.nextBoolean()) return SERVICES[rnd.nextInt(SERVICES.length)].getBytes(StandardCharsets.UTF_8);
        byte[] b = new byte[rnd.nextInt(rnd.nextInt(10) == 0 ? 5000 : 40)];
        rnd.nextBytes(b);
        return b;
    }

    /** One message as a host might get it wrong: a stranger command, a lying length or magic, a cut. */
    byte[] randomMessage() throws IOException {
        int cmd = COMMANDS[rnd.nextInt(COMMANDS.length)];
        byte[] data = randomPayload();
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        if (rnd.nextInt(8) > 0) {
            new AdbMessage(cmd, rnd.nextInt(4), rnd.nextInt(4), data).write(b);
        } else {
            int len = switch (rnd.nextInt(3)) {
                case 0 -> -1 - rnd.nextInt(Integer.MAX_VALUE);
                case 1 -> Integer.MAX_VALUE;
                default -> data.length + 1 + rnd.nextInt(100);
            };
            int magic = rnd.nextBoolean() ? ~cmd : rnd.nextInt();
            b.writeBytes(header(cmd, rnd.nextInt(), rnd.nextInt(), len, magic));
            b.writeBytes(data);
        }
        return b.toByteArray();
    }

    // ---- the message reader ----

    /**
     * A message reads back as written; random, lying or cut headers end in an IOException and never
     * in another exception or an allocation the limit does not allow.
     */
    @Test
    void messageReaderOnRandomAndCutMessages() throws IOException {
        for (int i = 0; i < 30_000; i++) {
            int max = 1 + rnd.nextInt(8192);
            byte[] b = switch (i % 3) {
                case 0 -> {
                    byte[] r = new byte[rnd.nextInt(60)];
                    rnd.nextBytes(r);
                    yield r;
                }
                case 1 -> randomMessage();
                default -> {
                    byte[] m = randomMessage();
                    yield Arrays.copyOf(m, rnd.nextInt(m.length + 1));
                }
            };
            ByteBuffer h = ByteBuffer.wrap(Arrays.copyOf(b, Math.max(b.length, AdbMessage.HEADER))).order(ByteOrder.LITTLE_ENDIAN);
            int cmd = h.getInt(0);
            int len = h.getInt(12);
            boolean good = b.length >= AdbMessage.HEADER && h.getInt(20) == ~cmd && len >= 0 && len <= max
                && b.length >= AdbMessage.HEADER + len;
            try {
                AdbMessage m = AdbMessage.read(new DataInputStream(new ByteArrayInputStream(b)), max);
                assertTrue(good, at("took a message it should have refused", i));
                assertEquals(cmd, m.command, at("command", i));
                assertEquals(h.getInt(4), m.arg0, at("arg0", i));
                assertEquals(h.getInt(8), m.arg1, at("arg1", i));
                assertArrayEquals(Arrays.copyOfRange(b, AdbMessage.HEADER, AdbMessage.HEADER + len), m.data, at("payload", i));
            } catch (IOException e) {
                assertTrue(!good, at("refused a whole message: " + e.getMessage(), i));
            } catch (RuntimeException | OutOfMemoryError e) {
                throw new AssertionError(at("reader failed with " + e, i), e);
            }
        }
    }

    // ---- the emulated adbd ----

    SimPhone phone;
    CompanionApp app;
    Adbd adbd;
    final List<Socket> hosts = new ArrayList<>();

    @BeforeEach
    void start() throws IOException {
        phone = new SimPhone();
        TunnelConfig cfg = new TunnelConfig();
        cfg.port = 0;
        app = new CompanionApp(phone, cfg);
        adbd = new Adbd(phone, app, LO, 0, false);
        adbd.start();
    }

    @AfterEach
    void stop() throws IOException {
        for (Socket s : hosts) s.close();
        adbd.pull();
        app.stop();
    }

    static int openDescriptors() {
        String[] fds = new File("/proc/self/fd").list();
        return fds == null ? -1 : fds.length;
    }

    /** What the open descriptors are, for the report of a leak. */
    static String descriptors() {
        StringBuilder b = new StringBuilder();
        File[] fds = new File("/proc/self/fd").listFiles();
        if (fds == null) return "";
        for (File f : fds) {
            try {
                b.append(' ').append(f.getName()).append("->").append(java.nio.file.Files.readSymbolicLink(f.toPath()));
            } catch (IOException e) {
                // closed meanwhile
            }
        }
        return b.toString();
    }

    static void waitFor(BooleanSupplier ok, Supplier<String> what) throws InterruptedException {
        long end = System.currentTimeMillis() + 10_000;
        while (!ok.getAsBoolean()) {
            if (System.currentTimeMillis() > end) fail(what.get() + " (seed " + SEED + ")");
            Thread.sleep(20);
        }
    }

    /** A host that says CNXN is answered with the device banner. */
    void handshakeWorks() throws IOException {
        try (Socket s = new Socket(LO, adbd.port())) {
            s.setSoTimeout(5000);
            new AdbMessage(AdbMessage.CNXN, 0x01000001, 4096, "host::features=shell_v2".getBytes(StandardCharsets.UTF_8))
                .write(s.getOutputStream());
            AdbMessage m = AdbMessage.read(new DataInputStream(s.getInputStream()), 1 << 20);
            assertEquals(AdbMessage.CNXN, m.command, "answer to CNXN after garbage (seed " + SEED + ")");
        }
    }

    /**
     * Hosts that send random bytes, or a handshake and then random and cut messages, and close at
     * random moments: afterwards the daemon still answers a new host, and every connection, stream
     * and descriptor they caused is gone.
     */
    @Test
    void garbageNeverLeaksOrStopsTheDaemon() throws Exception {
        handshakeWorks();
        Thread.sleep(200);  // the first transport's reader ends after its host
        int baseline = openDescriptors();
        String before = descriptors();
        for (int i = 0; i < 200; i++) {
            ByteArrayOutputStream b = new ByteArrayOutputStream();
            if (i % 4 == 0) {
                byte[] r = new byte[rnd.nextInt(100)];
                rnd.nextBytes(r);
                b.writeBytes(r);
            } else {
                new AdbMessage(AdbMessage.CNXN, 0x01000001, 1 + rnd.nextInt(1 << 20), "host::".getBytes(StandardCharsets.UTF_8))
                    .write(b);
                for (int k = rnd.nextInt(12); k > 0; k--) b.writeBytes(randomMessage());
            }
            byte[] all = b.toByteArray();
            if (rnd.nextInt(3) == 0) all = Arrays.copyOf(all, rnd.nextInt(all.length + 1));
            Socket s = new Socket(LO, adbd.port());
            s.setSoTimeout(5000);
            try {
                s.getOutputStream().write(all);
            } catch (IOException e) {
                // the daemon hung up on the garbage before all of it was written
            }
            if (rnd.nextBoolean()) s.close();
            else hosts.add(s);
        }
        handshakeWorks();
        for (Socket s : hosts) s.close();
        hosts.clear();
        waitFor(() -> openDescriptors() <= baseline, () -> "descriptors grew from " + baseline + " to " + openDescriptors() + "; before:" + before + "; after:" + descriptors());
        handshakeWorks();
    }
}

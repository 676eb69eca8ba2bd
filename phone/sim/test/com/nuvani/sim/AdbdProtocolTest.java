package com.nuvani.sim;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.nuvani.core.TunnelConfig;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.util.zip.ZipEntry;
import java.util.zip.ZipOutputStream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** The emulated adbd spoken to message by message, for what the real adb does not show. */
class AdbdProtocolTest {
    static final InetAddress LO = InetAddress.getLoopbackAddress();
    SimPhone phone;
    CompanionApp app;
    Adbd adbd;
    Socket host;
    DataInputStream in;
    OutputStream out;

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
        if (host != null) host.close();
        adbd.pull();
        app.stop();
    }

    void connectHost() throws IOException {
        host = new Socket(LO, adbd.port());
        host.setSoTimeout(5000);
        in = new DataInputStream(host.getInputStream());
        out = host.getOutputStream();
    }

    void send(int cmd, int a0, int a1, String data) throws IOException {
        new AdbMessage(cmd, a0, a1, data == null ? null : data.getBytes(StandardCharsets.UTF_8)).write(out);
        out.flush();
    }

    AdbMessage recv() throws IOException {
        return AdbMessage.read(in, 1 << 20);
    }

    @Test
    void smallPayloadsOneWriteInFlightAndUnknownStreamsIgnored() throws Exception {
        connectHost();
        send(AdbMessage.CNXN, 0x01000001, 4096, "host::features=shell_v2");
        AdbMessage cnxn = recv();
        assertEquals(AdbMessage.CNXN, cnxn.command);
        String banner = new String(cnxn.data, StandardCharsets.UTF_8);
        assertTrue(banner.startsWith("device::ro.product.name="), banner);
        assertTrue(banner.contains(";ro.product.model=Pixel_7;") && banner.contains("features=shell_v2,cmd,abb_exec"), banner);

        // Messages for streams that do not exist change nothing.
        send(AdbMessage.OKAY, 5, 77, null);
        send(AdbMessage.WRTE, 5, 77, "lost");
        send(AdbMessage.CLSE, 5, 77, null);

        // A local server that sends 20 KiB: with a 4 KiB payload limit that takes five writes,
        // and the next one only comes after our OKAY.
        try (ServerSocket src = new ServerSocket(0, 1, LO)) {
            Thread t = new Thread(() -> {
                try (Socket c = src.accept()) {
                    c.getOutputStream().write(new byte[20 * 1024]);
                } catch (IOException e) {
                    // test over
                }
            });
            t.start();
            send(AdbMessage.OPEN, 9, 0, "tcp:" + src.getLocalPort() + "\0");
            AdbMessage ok = recv();
            assertEquals(AdbMessage.OKAY, ok.command);
            assertEquals(9, ok.arg1);
            int local = ok.arg0;
            int got = 0;
            int writes = 0;
            while (got < 20 * 1024) {
                AdbMessage w = recv();
                assertEquals(AdbMessage.WRTE, w.command);
                assertTrue(w.data.length <= 4096);
                got += w.data.length;
                writes++;
                host.setSoTimeout(300);
                assertThrows(SocketTimeoutException.class, this::recv, "a second WRTE before our OKAY");
                host.setSoTimeout(5000);
                send(AdbMessage.OKAY, 9, local, null);
            }
            assertTrue(writes >= 5);
            assertEquals(AdbMessage.CLSE, recv().command, "the source's end closes the stream");
            t.join();
        }
        // An OPEN for a service the phone lacks is refused with CLSE(0, id).
        send(AdbMessage.OPEN, 10, 0, "framebuffer:\0");
        AdbMessage refused = recv();
        assertEquals(AdbMessage.CLSE, refused.command);
        assertEquals(0, refused.arg0);
        assertEquals(10, refused.arg1);
    }

    @Test
    void unauthorizedHostsWaitForTheUsersAllow() throws Exception {
        phone.unauthorized = true;
        connectHost();
        send(AdbMessage.CNXN, 0x01000001, 1 << 20, "host::");
        AdbMessage tok = recv();
        assertEquals(AdbMessage.AUTH, tok.command);
        assertEquals(AdbMessage.AUTH_TOKEN, tok.arg0);
        assertEquals(20, tok.data.length);
        send(AdbMessage.AUTH, AdbMessage.AUTH_SIGNATURE, 0, "signature");
        assertEquals(AdbMessage.AUTH_TOKEN, recv().arg0, "no key is trusted: a fresh token");
        send(AdbMessage.AUTH, AdbMessage.AUTH_RSAPUBLICKEY, 0, "key");
        // An OPEN before the user allowed is ignored.
        send(AdbMessage.OPEN, 1, 0, "shell:echo hi\0");
        host.setSoTimeout(300);
        assertThrows(SocketTimeoutException.class, this::recv);
        host.setSoTimeout(5000);
        adbd.allow();
        assertEquals(AdbMessage.CNXN, recv().command);
    }

    @Test
    void garbageClosesOnlyThatConnection() throws Exception {
        connectHost();
        out.write("this is not adb at all, just some bytes".getBytes(StandardCharsets.UTF_8));
        out.flush();
        assertEquals(-1, in.read());
        connectHost();
        send(AdbMessage.CNXN, 0x01000001, 1 << 20, "host::");
        assertEquals(AdbMessage.CNXN, recv().command);
    }

    static byte[] apk(String version) throws IOException {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        try (ZipOutputStream z = new ZipOutputStream(b)) {
            z.putNextEntry(new ZipEntry("AndroidManifest.xml"));
            z.write(("<manifest package=\"com.nuvani.app\" android:versionName=\"" + version + "\"/>")
                    .getBytes(StandardCharsets.UTF_8));
            z.closeEntry();
        }
        return b.toByteArray();
    }

    /** Streams a package as adb's "install FLAGS" does; returns the stream's local id. */
    int streamInstall(int id, String flags, byte[] pkg) throws IOException {
        send(AdbMessage.OPEN, id, 0, "abb_exec:package\0install\0-S\0" + pkg.length + flags.replace(' ', '\0') + "\0");
        AdbMessage ok = recv();
        assertEquals(AdbMessage.OKAY, ok.command);
        new AdbMessage(AdbMessage.WRTE, id, ok.arg0, pkg).write(out);
        out.flush();
        assertEquals(AdbMessage.OKAY, recv().command, "the package's bytes are taken at once");
        return ok.arg0;
    }

    @Test
    void slowInstallAnswersAfterItsDelayAndIsAbandonedWhenTheHostLeaves() throws Exception {
        Knobs knobs = new Knobs(phone, app, adbd);
        for (String bad : new String[] {"install-delay", "install-delay -1", "install-delay soon"}) {
            assertThrows(IllegalArgumentException.class, () -> knobs.apply(bad), bad);
        }
        assertEquals("ok", knobs.apply("install-delay 1500"));
        assertEquals("ok 1500", knobs.apply("get install-delay"));
        phone.installedVersion = "0.1.0";
        connectHost();
        send(AdbMessage.CNXN, 0x01000001, 1 << 20, "host::");
        assertEquals(AdbMessage.CNXN, recv().command);

        // The answer, and the new version, come only once the delay has passed.
        long sent = System.nanoTime();
        int local = streamInstall(3, " -r -g", apk("0.2.1"));
        host.setSoTimeout(500);
        assertThrows(SocketTimeoutException.class, this::recv, "an answer before the delay");
        assertEquals("0.1.0", phone.installedVersion, "installed before the answer");
        host.setSoTimeout(10000);
        AdbMessage answer = recv();
        assertEquals(AdbMessage.WRTE, answer.command);
        assertEquals("Success\n", new String(answer.data, StandardCharsets.UTF_8));
        assertTrue(System.nanoTime() - sent >= 1500 * 1_000_000L, "answered before its delay");
        assertEquals("0.2.1", phone.installedVersion);
        send(AdbMessage.OKAY, 3, local, null);
        assertEquals(AdbMessage.CLSE, recv().command);

        // A host that closes the stream while the phone is still busy gets nothing installed:
        // a later install without replace (refused were anything installed) succeeds.
        phone.installedVersion = null;
        local = streamInstall(4, " -r -g", apk("0.2.1"));
        send(AdbMessage.CLSE, 4, local, null);
        local = streamInstall(5, " -g", apk("0.3.0"));
        answer = recv();
        assertEquals("Success\n", new String(answer.data, StandardCharsets.UTF_8));
        assertEquals("0.3.0", phone.installedVersion);
        send(AdbMessage.OKAY, 5, local, null);
        assertEquals(AdbMessage.CLSE, recv().command);

        // No delay: the answer comes at once, as before.
        assertEquals("ok", knobs.apply("install-delay 0"));
        streamInstall(6, " -r -g", apk("0.2.1"));
        answer = recv();
        assertEquals("Success\n", new String(answer.data, StandardCharsets.UTF_8));
        assertEquals("0.2.1", phone.installedVersion);
    }
}

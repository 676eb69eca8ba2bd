package com.nuvani.app.service;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.nuvani.core.PhoneStatus;
import com.nuvani.core.TunnelConfig;
import com.nuvani.core.TunnelServer;
import com.nuvani.core.Wire;
import java.io.IOException;
import java.io.InputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/**
 * The tunnel service's start order with the real tunnel core: a start request is checked and the
 * server listening before the service goes to the foreground, and a start that leads nowhere
 * leaves the foreground and stops at once, so the notification never stands for no server.
 */
class TunnelStarterTest {
    static final String TOKEN = "00112233445566778899aabbccddeeff";
    static final String OTHER = "ffeeddccbbaa99887766554433221100";
    static final InetAddress LOOPBACK = InetAddress.getLoopbackAddress();

    /** The service as Android sees it, and whether a server listened when it went to the foreground. */
    final class Recorder implements TunnelStarter.Host {
        final List<String> calls = new ArrayList<>();
        boolean foreground;
        boolean stopped;

        @Override public void enterForeground() {
            calls.add(listening() ? "foreground with a server" : "foreground without a server");
            foreground = true;
        }

        @Override public void leaveForeground() {
            calls.add("background");
            foreground = false;
        }

        @Override public void stop(int startId) {
            calls.add("stop " + startId);
            stopped = true;
        }

        @Override public void log(String message) {}
    }

    final List<TunnelServer> made = new ArrayList<>();
    final Recorder host = new Recorder();
    int port;  // 0: any free port
    final TunnelStarter starter = new TunnelStarter(host, () -> {
        TunnelConfig cfg = new TunnelConfig();
        cfg.listenAddress = LOOPBACK;
        cfg.port = port;
        TunnelServer s = new TunnelServer(cfg, PhoneStatus::new);
        made.add(s);
        return s;
    });

    boolean listening() { return made.stream().anyMatch(TunnelServer::isRunning); }

    @AfterEach
    void tearDown() { made.forEach(TunnelServer::stop); }

    /** The status byte the running server gives a control request with `hex` as its token. */
    int answerTo(String hex) throws IOException {
        TunnelServer s = made.stream().filter(TunnelServer::isRunning).findFirst().orElseThrow();
        try (Socket c = new Socket()) {
            c.connect(new InetSocketAddress(LOOPBACK, s.port()), 5000);
            c.setSoTimeout(5000);
            c.getOutputStream().write(Wire.encode(Wire.KIND_CONTROL, Wire.parseHexToken(hex), null, 0));
            InputStream in = c.getInputStream();
            return in.read();
        }
    }

    static final String START = TunnelStarter.ACTION_START;
    static final List<String> NOWHERE = List.of("foreground without a server", "background", "stop 7");

    @Test
    void aStartThatLeadsNowhereLeavesTheForegroundAndStops() {
        Object[][] cases = {
            {"no intent", null, null},
            {"another action", "android.intent.action.MAIN", TOKEN},
            {"no token", START, null},
            {"a short token", START, TOKEN.substring(2)},
            {"a token that is not hex", START, TOKEN.replace('a', 'g')},
        };
        for (Object[] c : cases) {
            Recorder h = new Recorder();
            List<TunnelServer> servers = new ArrayList<>();
            TunnelStarter st = new TunnelStarter(h, () -> {
                TunnelServer s = new TunnelServer(new TunnelConfig(), PhoneStatus::new);
                servers.add(s);
                return s;
            });
            assertFalse(st.start((String) c[1], (String) c[2], 7), (String) c[0]);
            assertEquals(NOWHERE, h.calls, (String) c[0]);
            assertTrue(servers.isEmpty(), c[0] + ": no server is made for it");
        }
    }

    @Test
    void aGoodStartListensBeforeItGoesToTheForeground() throws IOException {
        assertTrue(starter.start(START, TOKEN, 1));
        assertEquals(List.of("foreground with a server"), host.calls);
        assertEquals(Wire.STATUS_OK, answerTo(TOKEN));
        assertEquals(Wire.STATUS_AUTH_FAILED, answerTo(OTHER));
    }

    @Test
    void aServerThatCannotListenLeavesTheForegroundAndStops() throws IOException {
        try (ServerSocket taken = new ServerSocket(0, 1, LOOPBACK)) {
            port = taken.getLocalPort();
            assertFalse(starter.start(START, TOKEN, 7));
        }
        assertEquals(NOWHERE, host.calls);
        assertFalse(host.foreground);
        assertFalse(starter.running());
    }

    @Test
    void laterStartsSwapTheTokenOrKeepTheLastOne() throws IOException {
        assertTrue(starter.start(START, TOKEN, 1));
        // The PC's next cycle: same server, new token.
        assertTrue(starter.start(START, OTHER, 2));
        assertEquals(Wire.STATUS_OK, answerTo(OTHER));
        assertEquals(Wire.STATUS_AUTH_FAILED, answerTo(TOKEN));
        // A malformed start while serving keeps the PC's token and the service.
        assertTrue(starter.start(START, "bad", 3));
        assertEquals(Wire.STATUS_OK, answerTo(OTHER));
        assertEquals(1, made.size(), "one server for the life of the service");
        assertTrue(host.foreground);
        assertFalse(host.stopped);
    }

    @Test
    void destroyingTheServiceClosesTheServer() {
        assertTrue(starter.start(START, TOKEN, 1));
        starter.stop();
        assertFalse(listening());
        assertFalse(host.foreground);
    }
}

package com.nuvani.sim;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;

/**
 * The knob socket: one text command per line, one answer line each ("ok", "ok VALUE" or
 * "error REASON"). Lets tests change the simulated phone while it runs.
 */
final class Knobs {
    static final int MAX_LINE = 4096;

    private final SimPhone phone;
    private final CompanionApp app;
    private final Adbd adbd;  // null in core-only mode
    private ServerSocket listener;

    Knobs(SimPhone phone, CompanionApp app, Adbd adbd) {
        this.phone = phone;
        this.app = app;
        this.adbd = adbd;
    }

    void start(InetAddress address, int port) throws IOException {
        listener = new ServerSocket();
        listener.setReuseAddress(true);
        listener.bind(new InetSocketAddress(address, port), 16);
        serveEach(listener, "knob", this::serve);
    }

    int port() { return listener.getLocalPort(); }

    // Serves each connection `listener` takes on a daemon thread of its own, until it is closed;
    // the accepting thread is a daemon too. Shared with the phone's tools.
    static void serveEach(ServerSocket listener, String name, java.util.function.Consumer<Socket> serve) {
        Thread acceptor = new Thread(() -> {
            while (!listener.isClosed()) {
                try {
                    Socket s = listener.accept();
                    Thread t = new Thread(() -> serve.accept(s), name);
                    t.setDaemon(true);
                    t.start();
                } catch (IOException e) {
                    Adbd.sleepQuietly(50);
                }
            }
        }, name + "-accept");
        acceptor.setDaemon(true);
        acceptor.start();
    }

    private void serve(Socket s) {
        try (s) {
            BufferedReader in = new BufferedReader(new InputStreamReader(s.getInputStream(), StandardCharsets.UTF_8));
            OutputStream out = s.getOutputStream();
            String line;
            while ((line = readLine(in)) != null) {
                if (line.length() > MAX_LINE) {
                    out.write("error line too long\n".getBytes(StandardCharsets.UTF_8));
                    return;
                }
                line = line.trim();
                if (line.equals("quit")) return;
                if (line.isEmpty()) continue;
                String reply;
                try {
                    reply = apply(line);
                } catch (IllegalArgumentException e) {
                    reply = "error " + e.getMessage();
                } catch (IOException e) {
                    reply = "error " + e;
                }
                out.write((reply + "\n").getBytes(StandardCharsets.UTF_8));
                out.flush();
            }
        } catch (IOException e) {
            // the tester hung up
        }
    }

    /** A line without its end; past the limit it stops reading, so a flood costs no memory. */
    static String readLine(BufferedReader in) throws IOException {
        StringBuilder b = new StringBuilder();
        int c;
        while ((c = in.read()) >= 0) {
            if (c == '\n') return b.toString();
            if (b.length() > MAX_LINE) return b.toString();
            b.append((char) c);
        }
        return b.length() > 0 ? b.toString() : null;
    }

    /** Applies one command; the answer line without its line end. */
    String apply(String line) throws IOException {
        String[] w = line.split("\\s+", 3);
        String cmd = w[0];
        switch (cmd) {
            case "ping":
                return "ok";
            case "pull":
                needAdbd().pull();
                return "ok";
            case "replug":
                needAdbd().replug();
                return "ok";
            case "unauthorized":
                phone.unauthorized = onOff(w);
                return "ok";
            case "allow":
                if (adbd != null) adbd.allow();
                else phone.unauthorized = false;
                return "ok";
            case "never-answer":
                phone.neverAnswer = onOff(w);
                if (phone.neverAnswer) app.stop();
                return "ok";
            case "install-delay":
                if (w.length < 2) throw new IllegalArgumentException("usage: install-delay MS");
                setValue(phone, "install-delay", w[1]);
                return "ok";
            case "start":
                if (w.length < 2 || com.nuvani.core.Wire.parseHexToken(w[1]) == null) {
                    throw new IllegalArgumentException("start needs a token of 32 hex digits");
                }
                app.start(w[1]);
                return "ok";
            case "stop":
                app.stop();
                return "ok";
            case "push-cut":
                // The cable comes out once this many more bytes of pushed file data arrived.
                if (w.length < 2) throw new IllegalArgumentException("usage: push-cut BYTES");
                phone.pushCut(integer(w[1]));
                return "ok";
            case "set":
                if (w.length < 3) throw new IllegalArgumentException("usage: set KEY VALUE");
                set(w[1], w[2]);
                return "ok";
            case "get":
                if (w.length < 2) throw new IllegalArgumentException("usage: get KEY");
                return "ok " + get(w[1]);
            default:
                throw new IllegalArgumentException("unknown command " + cmd);
        }
    }

    private Adbd needAdbd() {
        if (adbd == null) throw new IllegalArgumentException("no adbd in core-only mode");
        return adbd;
    }

    private static boolean onOff(String[] w) {
        if (w.length < 2) throw new IllegalArgumentException("usage: " + w[0] + " on|off");
        return switch (w[1]) {
            case "on", "true", "1" -> true;
            case "off", "false", "0" -> false;
            default -> throw new IllegalArgumentException("expected on or off, got " + w[1]);
        };
    }

    static boolean bool(String v) {
        return switch (v) {
            case "true", "on", "1" -> true;
            case "false", "off", "0" -> false;
            default -> throw new IllegalArgumentException("expected true or false, got " + v);
        };
    }

    static int integer(String v) {
        try {
            return Integer.parseInt(v);
        } catch (NumberFormatException e) {
            throw new IllegalArgumentException("not a whole number: " + v);
        }
    }

    /** Sets one of the phone's values; shared by the command line and the knob socket. */
    static void setValue(SimPhone p, String key, String v) {
        switch (key) {
            case "battery" -> {
                int n = integer(v);
                p.report(s -> s.battery = n);
                p.drift.battery(n);
            }
            case "charging" -> { boolean b = bool(v); p.report(s -> s.charging = b); }
            case "temp", "tempC" -> {
                double t;
                try {
                    t = Double.parseDouble(v);
                } catch (NumberFormatException e) {
                    throw new IllegalArgumentException("not a number: " + v);
                }
                p.report(s -> s.tempC = t);
                p.drift.centreTemp(t);
            }
            case "net" -> p.report(s -> s.net = v);
            case "signal-level", "signalLevel" -> { int n = integer(v); p.report(s -> s.signalLevel = n); }
            case "signal-dbm", "signalDbm" -> {
                int n = integer(v);
                p.report(s -> s.signalDbm = n);
                p.drift.centreDbm(n);
            }
            case "carrier" -> p.report(s -> s.carrier = v);
            case "model" -> p.report(s -> s.model = v);
            case "android" -> p.report(s -> s.android = v);
            case "serial" -> p.serial = v;
            case "app-version" -> p.installedVersion = v.equals("none") ? null : v;
            case "stand-in" -> p.takesStandIn = bool(v);
            case "install-delay" -> {
                int ms = integer(v);
                if (ms < 0) throw new IllegalArgumentException("install-delay needs milliseconds >= 0, got " + v);
                p.installDelayMs = ms;
            }
            case "drift" -> p.drift(bool(v));
            case "noexec" -> p.noexec = bool(v);
            case "abilist" -> {
                if (!v.matches("[A-Za-z0-9_,-]+")) throw new IllegalArgumentException("not an ABI list: " + v);
                p.abiList = v;
            }
            case "dns" -> p.dns = SimPhone.parseServers(v);
            case "bind" -> p.bindAddress = v.equals("none") ? null : SimPhone.literal(v);
            default -> throw new IllegalArgumentException("unknown key " + key);
        }
    }

    private void set(String key, String v) {
        setValue(phone, key, v);
        if (key.equals("app-version") && phone.installedVersion == null) app.stop();
        if (key.equals("bind")) app.bindAddress(phone.bindAddress);
    }

    private String get(String key) {
        return switch (key) {
            case "app-version" -> phone.installedVersion == null ? "none" : phone.installedVersion;
            case "running" -> Boolean.toString(app.running());
            case "connections" -> Integer.toString(app.openConnections());
            case "plugged" -> Boolean.toString(adbd != null && adbd.plugged());
            case "unauthorized" -> Boolean.toString(phone.unauthorized);
            case "battery" -> Integer.toString(phone.status().battery);
            case "install-delay" -> Long.toString(phone.installDelayMs);
            case "status" -> phone.status().toStatusLine();
            case "drift" -> Boolean.toString(phone.drifting());
            case "noexec" -> Boolean.toString(phone.noexec);
            case "abilist" -> phone.abiList;
            case "programs" -> Integer.toString(adbd == null ? 0 : adbd.programCount());
            default -> throw new IllegalArgumentException("unknown key " + key);
        };
    }
}

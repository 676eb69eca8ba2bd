package com.nuvani.sim;

import com.nuvani.core.TunnelConfig;
import java.io.IOException;
import java.io.Writer;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.LinkedHashMap;
import java.util.Map;

/** The phone simulator: an emulated adbd that the real adb connects to, hosting the app's core. */
public final class Main {
    private Main() {}

    static final String USAGE = String.join("\n",
            "usage: java -jar nuvani-phone-sim.jar [flags]",
            "  --adb-address A      address the emulated adbd listens on (127.0.0.1)",
            "  --adb-port P         its port (5600; 0 picks one; 5555-5585 belong to adb's emulators)",
            "  --tunnel-address A   address the app's core listens on (127.0.0.1)",
            "  --tunnel-port P      its port (27240; 0 picks one); tcp:27240 through adb reaches it",
            "  --knob-address A     address of the knob socket (127.0.0.1)",
            "  --knob-port P        its port (0 picks one)",
            "  --ready-file F       written once listening: adb-port=, tunnel-port=, knob-port= lines",
            "  --serial S  --model M  --product-name N  --device D  --android V",
            "  --app-version V      installed app version (none: not installed; the default)",
            "  --unauthorized       hosts stay unauthorized until the knob \"allow\"",
            "  --never-answer       start commands succeed but nothing listens",
            "  --install-delay MS   a streamed install answers MS milliseconds after its bytes arrived",
            "  --dns LIST           DNS servers the phone forwards to (addr[:port],...; default: /etc/resolv.conf)",
            "  --bind A             local address outgoing flows bind to",
            "  --battery N --charging true|false --temp C --net T --signal-level N --signal-dbm N --carrier C",
            "  --drift on|off       battery, signal and temperature move slowly by themselves (off)",
            "  --core-only          run the tunnel server alone (no adbd), listening at once",
            "  --token HEX          token of the start command (32 hex digits), mainly with --core-only",
            "  --data-dir D         folder that holds the phone's /data/local/tmp (default: a new temporary one)",
            "  --abstract-relay P   the relay program for localabstract: streams (default: beside the jar)",
            "  --noexec true|false  /data/local/tmp refuses to run programs  --abilist L  ro.product.cpu.abilist",
            "  --verbose            log adb services opened (tokens masked)");

    public static void main(String[] argv) {
        try {
            run(argv);
        } catch (IllegalArgumentException e) {
            System.err.println("nuvani-phone-sim: " + e.getMessage());
            System.err.println(USAGE);
            System.exit(2);
        } catch (IOException e) {
            System.err.println("nuvani-phone-sim: " + e);
            System.exit(1);
        }
    }

    static Map<String, String> parseFlags(String[] argv) {
        Map<String, String> f = new LinkedHashMap<>();
        for (int i = 0; i < argv.length; i++) {
            String a = argv[i];
            if (!a.startsWith("--")) throw new IllegalArgumentException("unexpected argument " + a);
            String name = a.substring(2);
            String value;
            int eq = name.indexOf('=');
            if (eq >= 0) {
                value = name.substring(eq + 1);
                name = name.substring(0, eq);
            } else if (name.equals("unauthorized") || name.equals("never-answer") || name.equals("core-only")
                    || name.equals("verbose") || name.equals("help")) {
                value = "true";
            } else {
                if (i + 1 >= argv.length) throw new IllegalArgumentException("--" + name + " needs a value");
                value = argv[++i];
            }
            f.put(name, value);
        }
        return f;
    }

    static void run(String[] argv) throws IOException {
        Map<String, String> f = parseFlags(argv);
        if (f.containsKey("help")) {
            System.out.println(USAGE);
            return;
        }
        SimPhone phone = new SimPhone();
        TunnelConfig cfg = new TunnelConfig();
        InetAddress adbAddress = InetAddress.getLoopbackAddress();
        InetAddress knobAddress = InetAddress.getLoopbackAddress();
        int adbPort = 5600;
        int knobPort = 0;
        String readyFile = null;
        String token = null;
        boolean coreOnly = false;
        boolean verbose = false;
        boolean dnsGiven = false;
        String dataDir = null;
        String relay = defaultRelay();
        for (Map.Entry<String, String> e : f.entrySet()) {
            String v = e.getValue();
            switch (e.getKey()) {
                case "adb-address" -> adbAddress = SimPhone.literal(v);
                case "adb-port" -> adbPort = port(v);
                case "tunnel-address" -> cfg.listenAddress = SimPhone.literal(v);
                case "tunnel-port" -> cfg.port = port(v);
                case "knob-address" -> knobAddress = SimPhone.literal(v);
                case "knob-port" -> knobPort = port(v);
                case "ready-file" -> readyFile = v;
                case "product-name" -> phone.productName = v;
                case "device" -> phone.productDevice = v;
                case "unauthorized" -> phone.unauthorized = Knobs.bool(v);
                case "never-answer" -> phone.neverAnswer = Knobs.bool(v);
                case "core-only" -> coreOnly = Knobs.bool(v);
                case "verbose" -> verbose = Knobs.bool(v);
                case "data-dir" -> dataDir = v;
                case "abstract-relay" -> relay = v;
                case "token" -> {
                    if (com.nuvani.core.Wire.parseHexToken(v) == null) throw new IllegalArgumentException("--token needs 32 hex digits");
                    token = v;
                }
                case "dns" -> {
                    Knobs.setValue(phone, "dns", v);
                    dnsGiven = true;
                }
                default -> Knobs.setValue(phone, e.getKey(), v);
            }
        }
        if (!dnsGiven) phone.dns = systemDns();
        if (cfg.port == 0) cfg.port = freePort(cfg.listenAddress);
        cfg.bindAddress = phone.bindAddress;

        CompanionApp app = new CompanionApp(phone, cfg);
        Adbd adbd = null;
        if (coreOnly) {
            app.start(token);
        } else {
            PhoneFiles files = dataDir == null ? PhoneFiles.temporary() : new PhoneFiles(Files.createDirectories(Path.of(dataDir)));
            adbd = new Adbd(phone, app, adbAddress, adbPort, verbose, files);
            adbd.abstractRelay = relay;
            adbd.start();
            if (token != null) app.start(token);
        }
        Knobs knobs = new Knobs(phone, app, adbd);
        knobs.start(knobAddress, knobPort);

        StringBuilder ready = new StringBuilder();
        if (adbd != null) ready.append("adb-port=").append(adbd.port()).append('\n');
        ready.append("tunnel-port=").append(app.port()).append('\n');
        ready.append("knob-port=").append(knobs.port()).append('\n');
        if (readyFile != null) writeWhole(Path.of(readyFile), ready.toString());
        System.err.print("nuvani-phone-sim: listening\n" + ready);

        final Adbd a = adbd;
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            if (a != null) {
                a.pull();
                a.killPrograms();
            }
            app.stop();
        }));
        while (true) {
            try {
                Thread.sleep(Long.MAX_VALUE);
            } catch (InterruptedException e) {
                return;
            }
        }
    }

    /** The relay program built beside the simulator's jar (or its classes folder); null when absent. */
    static String defaultRelay() {
        try {
            Path here = Path.of(Main.class.getProtectionDomain().getCodeSource().getLocation().toURI());
            Path relay = here.getParent().resolve("nuvani-sim-abstract-relay");
            return Files.isExecutable(relay) ? relay.toString() : null;
        } catch (java.net.URISyntaxException | RuntimeException e) {
            return null;
        }
    }

    static int port(String v) {
        int p = Knobs.integer(v);
        if (p < 0 || p > 65535) throw new IllegalArgumentException("not a port: " + v);
        return p;
    }

    /** The core binds on demand (when the app starts); a chosen port is fixed now so it can be told. */
    static int freePort(InetAddress a) throws IOException {
        try (ServerSocket s = new ServerSocket(0, 1, a)) {
            return s.getLocalPort();
        }
    }

    /** The simulated phone's own DNS servers default to this machine's. */
    static java.util.List<java.net.InetSocketAddress> systemDns() {
        StringBuilder list = new StringBuilder();
        try {
            for (String line : Files.readAllLines(Path.of("/etc/resolv.conf"))) {
                String[] w = line.trim().split("\\s+");
                if (w.length >= 2 && w[0].equals("nameserver")) {
                    if (list.length() > 0) list.append(',');
                    String h = w[1];
                    list.append(h.contains(":") ? "[" + h.replaceAll("%.*", "") + "]" : h);
                }
            }
            return SimPhone.parseServers(list.toString());
        } catch (IOException | IllegalArgumentException e) {
            return new java.util.ArrayList<>();
        }
    }

    /** Written to a temporary file and renamed, so a reader never sees half of it. */
    static void writeWhole(Path p, String text) throws IOException {
        Path tmp = p.resolveSibling(p.getFileName() + ".tmp");
        try (Writer w = Files.newBufferedWriter(tmp, StandardCharsets.UTF_8)) {
            w.write(text);
        }
        Files.move(tmp, p, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    }
}

package com.nuvani.sim;

import com.nuvani.core.PhoneStatus;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Pattern;
import java.util.regex.PatternSyntaxException;

/**
 * The phone's shell for the commands the PC runs: a command line parsed as a device shell would
 * (quotes, pipes, redirections, ; && ||), with the handful of commands a phone answers them with.
 */
final class DeviceShell {
    /** What one command line produced. */
    static final class Outcome {
        final StringBuilder out = new StringBuilder();
        final StringBuilder err = new StringBuilder();
        int exit;
    }

    /** The actions behind "am" and the package manager. */
    interface Device {
        SimPhone phone();

        /** The phone's /data/local/tmp. */
        PhoneFiles files();

        /** Starts the app's core with this token; returns an error text, or null. */
        String startApp(String tokenHex);

        void stopApp();

        void uninstall();
    }

    private final Device dev;

    DeviceShell(Device dev) { this.dev = dev; }

    // ---- parsing ----

    /** A word or an operator; `op` is true for | ; && || and redirections. */
    record Tok(String text, boolean op) {}

    /** Splits a line into words and operators; null (with a message in `err`) on a syntax error. */
    static List<Tok> tokenize(String line, StringBuilder err) {
        List<Tok> toks = new ArrayList<>();
        StringBuilder w = new StringBuilder();
        boolean inWord = false;
        int i = 0;
        int n = line.length();
        while (i < n) {
            char c = line.charAt(i);
            if (c == '\'') {
                int e = line.indexOf('\'', i + 1);
                if (e < 0) { err.append("/system/bin/sh: no closing quote\n"); return null; }
                w.append(line, i + 1, e);
                inWord = true;
                i = e + 1;
            } else if (c == '"') {
                i++;
                while (i < n && line.charAt(i) != '"') {
                    char d = line.charAt(i);
                    if (d == '\\' && i + 1 < n && "\"\\$`".indexOf(line.charAt(i + 1)) >= 0) {
                        w.append(line.charAt(i + 1));
                        i += 2;
                    } else {
                        w.append(d);
                        i++;
                    }
                }
                if (i >= n) { err.append("/system/bin/sh: no closing quote\n"); return null; }
                inWord = true;
                i++;
            } else if (c == '\\') {
                if (i + 1 < n) w.append(line.charAt(i + 1));
                inWord = true;
                i += 2;
            } else if (c == ' ' || c == '\t' || c == '\n') {
                if (inWord) { toks.add(new Tok(w.toString(), false)); w.setLength(0); inWord = false; }
                i++;
            } else if ("|;&<>".indexOf(c) >= 0 || (Character.isDigit(c) && !inWord && i + 1 < n && line.charAt(i + 1) == '>')) {
                if (inWord) { toks.add(new Tok(w.toString(), false)); w.setLength(0); inWord = false; }
                String op = readOp(line, i);
                if (op == null) { err.append("/system/bin/sh: syntax error: '" + c + "' unexpected\n"); return null; }
                toks.add(new Tok(op, true));
                i += op.length();
            } else {
                w.append(c);
                inWord = true;
                i++;
            }
        }
        if (inWord) toks.add(new Tok(w.toString(), false));
        return toks;
    }

    private static String readOp(String s, int i) {
        for (String op : new String[] {"2>&1", "1>&2", ">&2", "&&", "||", ">>", "2>>", "2>", "1>", "|", ";", ">", "<"}) {
            if (s.startsWith(op, i)) return op;
        }
        return null;
    }

    // ---- running ----

    Outcome run(String line) {
        Outcome o = new Outcome();
        List<Tok> toks = tokenize(line, o.err);
        if (toks == null) {
            o.exit = 2;
            return o;
        }
        // A list of pipelines joined by ; && ||.
        int i = 0;
        String joiner = ";";
        int last = 0;
        while (i < toks.size()) {
            int j = i;
            while (j < toks.size() && !(toks.get(j).op() && List.of(";", "&&", "||").contains(toks.get(j).text()))) j++;
            List<Tok> pipeline = toks.subList(i, j);
            boolean runIt = joiner.equals(";") || (joiner.equals("&&") && last == 0) || (joiner.equals("||") && last != 0);
            if (runIt && !pipeline.isEmpty()) last = runPipeline(pipeline, o);
            else if (pipeline.isEmpty() && j < toks.size()) {
                o.err.append("/system/bin/sh: syntax error: '" + toks.get(j).text() + "' unexpected\n");
                o.exit = 2;
                return o;
            }
            if (j < toks.size()) joiner = toks.get(j).text();
            i = j + 1;
        }
        o.exit = last;
        return o;
    }

    private int runPipeline(List<Tok> toks, Outcome o) {
        String stdin = "";
        int status = 0;
        int i = 0;
        while (i <= toks.size()) {
            int j = i;
            while (j < toks.size() && !(toks.get(j).op() && toks.get(j).text().equals("|"))) j++;
            List<String> args = new ArrayList<>();
            String outTo = null;
            boolean errToOut = false;
            boolean errToNull = false;
            boolean outToErr = false;
            for (int k = i; k < j; k++) {
                Tok t = toks.get(k);
                if (!t.op()) { args.add(t.text()); continue; }
                switch (t.text()) {
                    case "2>&1" -> errToOut = true;
                    case "1>&2", ">&2" -> outToErr = true;
                    case ">", ">>", "1>", "2>", "2>>", "<" -> {
                        if (k + 1 >= j || toks.get(k + 1).op()) {
                            o.err.append("/system/bin/sh: syntax error: newline unexpected\n");
                            return 2;
                        }
                        String file = toks.get(++k).text();
                        if (!file.equals("/dev/null")) {
                            o.err.append("/system/bin/sh: can't create " + file + ": Read-only file system\n");
                            return 1;
                        }
                        if (t.text().startsWith("2")) errToNull = true;
                        else if (t.text().equals("<")) stdin = "";
                        else outTo = file;
                    }
                    default -> {
                        o.err.append("/system/bin/sh: syntax error: '" + t.text() + "' unexpected\n");
                        return 2;
                    }
                }
            }
            Outcome c = new Outcome();
            if (args.isEmpty()) {
                o.err.append("/system/bin/sh: syntax error: '|' unexpected\n");
                return 2;
            }
            c.exit = command(args, stdin, c);
            String out = c.out.toString();
            String err = c.err.toString();
            if (outToErr) { err = err + out; out = ""; }
            if (errToOut) { out = out + err; err = ""; }
            if (errToNull) err = "";
            if (outTo != null) out = "";
            o.err.append(err);
            status = c.exit;
            if (j >= toks.size()) {
                o.out.append(out);
                break;
            }
            stdin = out;
            i = j + 1;
        }
        return status;
    }

    private int command(List<String> a, String stdin, Outcome o) {
        String name = a.get(0);
        List<String> args = a.subList(1, a.size());
        switch (name) {
            case "am": return am(args, o);
            case "cmd":
                if (args.isEmpty()) { o.err.append("cmd: no service specified\n"); return 1; }
                if (args.get(0).equals("activity")) return am(args.subList(1, args.size()), o);
                if (args.get(0).equals("package")) return pm(args.subList(1, args.size()), o);
                o.err.append("cmd: Can't find service: " + args.get(0) + "\n");
                return 20;
            case "pm": return pm(args, o);
            case "dumpsys": return dumpsys(args, o);
            case "grep": return grep(args, stdin, o);
            case "getprop": return getprop(args, o);
            case "echo": o.out.append(String.join(" ", args)).append('\n'); return 0;
            case "true": return 0;
            case "false": return 1;
            case "cat":
                if (args.isEmpty()) { o.out.append(stdin); return 0; }
                o.err.append("cat: " + args.get(0) + ": No such file or directory\n");
                return 1;
            case "rm": return rm(args, o);
            case "ls": return ls(args, o);
            case "chmod": return chmod(args, o);
            case "id": o.out.append("uid=2000(shell) gid=2000(shell) groups=2000(shell) context=u:r:shell:s0\n"); return 0;
            case "whoami": o.out.append("shell\n"); return 0;
            case "exit":
                try {
                    return args.isEmpty() ? 0 : Integer.parseInt(args.get(0)) & 0xff;
                } catch (NumberFormatException e) {
                    return 2;
                }
            default:
                o.err.append("/system/bin/sh: " + name + ": inaccessible or not found\n");
                return 127;
        }
    }

    // ---- activity manager ----

    static final String ACTIVITY = "com.nuvani.app/.MainActivity";
    static final String SERVICE = "com.nuvani.app/.service.TunnelService";
    static final String START_ACTION = "com.nuvani.app.START";

    private int am(List<String> args, Outcome o) {
        if (args.isEmpty()) { o.err.append("usage: am [subcommand] [options]\n"); return 1; }
        String sub = args.get(0);
        String comp = null;
        String action = null;
        String token = null;
        boolean extras = false;
        List<String> rest = args.subList(1, args.size());
        for (int i = 0; i < rest.size(); i++) {
            String f = rest.get(i);
            switch (f) {
                case "-n" -> comp = at(rest, ++i);
                case "-a" -> action = at(rest, ++i);
                case "--es", "--ei", "--ez", "--el", "--ef", "--eu" -> {
                    String k = at(rest, ++i);
                    String v = at(rest, ++i);
                    extras = true;
                    if (f.equals("--es") && "token".equals(k)) token = v;
                }
                case "-W", "-S", "--user", "-f" -> {
                    if (f.equals("--user") || f.equals("-f")) i++;
                }
                default -> { /* other intent flags mean nothing to this app */ }
            }
        }
        String intent = "Intent { " + (action != null ? "act=" + action + " " : "")
                + (comp != null ? "cmp=" + comp : "") + (extras ? " (has extras)" : "") + " }";
        boolean installed = dev.phone().installedVersion != null;
        switch (sub) {
            case "start", "start-activity" -> {
                o.out.append("Starting: ").append(intent).append('\n');
                if (!installed || !ACTIVITY.equals(comp)) {
                    o.err.append("Error type 3\nError: Activity class {" + fullComponent(comp) + "} does not exist.\n");
                    return 1;
                }
                return startApp(action, token, o);
            }
            case "start-foreground-service", "startforegroundservice", "start-service", "startservice" -> {
                if (!installed || !SERVICE.equals(comp)) {
                    o.err.append("Error: Not found; no service started.\n");
                    return 1;
                }
                o.out.append("Starting service: ").append(intent).append('\n');
                return startApp(action, token, o);
            }
            case "stopservice", "stop-service" -> {
                o.out.append("Stopping service: ").append(intent).append('\n');
                if (!installed || !SERVICE.equals(comp)) {
                    o.out.append("Service not stopped: Unable to stop service ").append(intent).append('\n');
                    return 0;
                }
                dev.stopApp();
                o.out.append("Service stopped\n");
                return 0;
            }
            case "force-stop" -> {
                if (!rest.isEmpty() && rest.get(0).equals(SimPhone.PACKAGE)) dev.stopApp();
                return 0;
            }
            default -> {
                o.err.append("Error: Unknown command: " + sub + "\n");
                return 255;
            }
        }
    }

    private int startApp(String action, String token, Outcome o) {
        if (!START_ACTION.equals(action)) return 0;  // the app shows itself and waits
        String e = dev.startApp(token);
        if (e != null) {
            o.err.append("Error: ").append(e).append('\n');
            return 1;
        }
        return 0;
    }

    private static String fullComponent(String comp) {
        if (comp == null) return "null";
        int s = comp.indexOf('/');
        if (s < 0) return comp;
        String pkg = comp.substring(0, s);
        String cls = comp.substring(s + 1);
        return pkg + "/" + (cls.startsWith(".") ? pkg + cls : cls);
    }

    private static String at(List<String> l, int i) { return i < l.size() ? l.get(i) : ""; }

    // ---- package manager ----

    private int pm(List<String> args, Outcome o) {
        if (args.isEmpty()) { o.err.append("usage: pm [subcommand]\n"); return 1; }
        boolean installed = dev.phone().installedVersion != null;
        switch (args.get(0)) {
            case "path":
                if (installed && args.size() > 1 && args.get(1).equals(SimPhone.PACKAGE)) {
                    o.out.append("package:/data/app/com.nuvani.app-1/base.apk\n");
                    return 0;
                }
                return 1;
            case "list":
                if (args.size() > 1 && args.get(1).equals("packages")) {
                    String filter = args.size() > 2 ? args.get(args.size() - 1) : "";
                    for (String p : new String[] {"com.android.shell", "com.android.settings", SimPhone.PACKAGE}) {
                        if (p.equals(SimPhone.PACKAGE) && !installed) continue;
                        if (p.contains(filter) || filter.startsWith("-")) o.out.append("package:").append(p).append('\n');
                    }
                    return 0;
                }
                o.err.append("Error: unknown list type\n");
                return 1;
            case "uninstall":
                if (installed && args.get(args.size() - 1).equals(SimPhone.PACKAGE)) {
                    dev.uninstall();
                    o.out.append("Success\n");
                    return 0;
                }
                o.out.append("Failure [DELETE_FAILED_INTERNAL_ERROR]\n");
                return 1;
            default:
                o.err.append("Unknown command: " + args.get(0) + "\n");
                return 1;
        }
    }

    private int dumpsys(List<String> args, Outcome o) {
        if (args.size() == 1) {
            SimPhone p = dev.phone();
            switch (args.get(0)) {
                case "battery" -> { o.out.append(Dumpsys.battery(p.status())); return 0; }
                case "telephony.registry" -> { o.out.append(Dumpsys.telephonyRegistry(p.status())); return 0; }
                case "connectivity" -> { o.out.append(Dumpsys.connectivity(p.status(), p.dns)); return 0; }
                default -> { /* below */ }
            }
        }
        if (args.size() >= 2 && args.get(0).equals("package")) {
            String v = dev.phone().installedVersion;
            if (v != null && args.get(1).equals(SimPhone.PACKAGE)) {
                o.out.append("Packages:\n")
                        .append("  Package [com.nuvani.app] (5e1c0de):\n")
                        .append("    userId=10231\n")
                        .append("    codePath=/data/app/com.nuvani.app-1\n")
                        .append("    versionCode=201 minSdk=26 targetSdk=34\n")
                        .append("    versionName=").append(v).append('\n')
                        .append("    flags=[ HAS_CODE ALLOW_CLEAR_USER_DATA ]\n");
            } else {
                o.out.append("Dexopt state:\n  Unable to find package: ").append(args.get(1)).append('\n');
            }
            return 0;
        }
        if (args.isEmpty()) return 0;
        o.err.append("Can't find service: " + args.get(0) + "\n");
        return 0;
    }

    private int grep(List<String> args, String stdin, Outcome o) {
        boolean invert = false;
        boolean ignoreCase = false;
        boolean quiet = false;
        boolean fixed = false;
        String pattern = null;
        for (int i = 0; i < args.size(); i++) {
            String a = args.get(i);
            if (pattern == null && a.startsWith("-") && a.length() > 1) {
                if (a.equals("-e")) { pattern = at(args, ++i); continue; }
                for (char c : a.substring(1).toCharArray()) {
                    if (c == 'v') invert = true;
                    else if (c == 'i') ignoreCase = true;
                    else if (c == 'q') quiet = true;
                    else if (c == 'F') fixed = true;
                }
            } else if (pattern == null) {
                pattern = a;
            } else {
                o.err.append("grep: " + a + ": No such file or directory\n");
                return 2;
            }
        }
        if (pattern == null) { o.err.append("usage: grep [-viqF] PATTERN\n"); return 2; }
        Pattern p;
        try {
            int flags = ignoreCase ? Pattern.CASE_INSENSITIVE : 0;
            p = Pattern.compile(fixed ? Pattern.quote(pattern) : pattern, flags);
        } catch (PatternSyntaxException e) {
            o.err.append("grep: bad regex '" + pattern + "'\n");
            return 2;
        }
        boolean any = false;
        String text = stdin.endsWith("\n") ? stdin.substring(0, stdin.length() - 1) : stdin;
        for (String line : stdin.isEmpty() ? new String[0] : text.split("\n", -1)) {
            boolean m = p.matcher(line).find();
            if (m != invert) {
                any = true;
                if (!quiet) o.out.append(line).append('\n');
            }
        }
        return any ? 0 : 1;
    }

    // ---- files: only /data/local/tmp is the shell user's ----

    private int rm(List<String> args, Outcome o) {
        boolean force = false;
        int status = 0;
        boolean options = true;
        for (String a : args) {
            if (options && a.equals("--")) { options = false; continue; }
            if (options && a.startsWith("-") && a.length() > 1) {
                if (a.contains("f")) force = true;
                continue;
            }
            java.nio.file.Path p = dev.files().resolve(a);
            boolean gone;
            try {
                gone = p != null && java.nio.file.Files.deleteIfExists(p);
            } catch (java.io.IOException e) {
                gone = false;
            }
            if (gone) continue;
            if (p == null) {
                o.err.append("rm: " + a + ": Permission denied\n");
                status = 1;
            } else if (!force) {
                o.err.append("rm: " + a + ": No such file or directory\n");
                status = 1;
            }
        }
        return status;
    }

    private int ls(List<String> args, Outcome o) {
        String dir = args.isEmpty() ? PhoneFiles.TMP : args.get(args.size() - 1);
        if (!PhoneFiles.isTmp(dir)) {
            java.nio.file.Path p = dev.files().resolve(dir);
            if (p != null && java.nio.file.Files.isRegularFile(p)) { o.out.append(dir).append('\n'); return 0; }
            o.err.append("ls: " + dir + ": No such file or directory\n");
            return 1;
        }
        try (var d = java.nio.file.Files.list(dev.files().dir)) {
            d.map(x -> x.getFileName().toString()).sorted().forEach(n -> o.out.append(n).append('\n'));
        } catch (java.io.IOException e) {
            o.err.append("ls: " + dir + ": " + e.getMessage() + "\n");
            return 1;
        }
        return 0;
    }

    private int chmod(List<String> args, Outcome o) {
        if (args.size() < 2) { o.err.append("chmod: Need 2 arguments\n"); return 1; }
        int mode;
        try {
            mode = Integer.parseInt(args.get(0), 8);
        } catch (NumberFormatException e) {
            o.err.append("chmod: Bad mode " + args.get(0) + "\n");
            return 1;
        }
        int status = 0;
        for (String a : args.subList(1, args.size())) {
            java.nio.file.Path p = dev.files().resolve(a);
            try {
                if (p == null || !java.nio.file.Files.isRegularFile(p)) throw new java.io.IOException("No such file or directory");
                PhoneFiles.setMode(p, mode);
            } catch (java.io.IOException e) {
                o.err.append("chmod: " + a + ": " + e.getMessage() + "\n");
                status = 1;
            }
        }
        return status;
    }

    private int getprop(List<String> args, Outcome o) {
        SimPhone p = dev.phone();
        PhoneStatus st = p.status();
        String[][] props = {
            {"ro.product.model", st.model}, {"ro.product.name", p.productName}, {"ro.product.device", p.productDevice},
            {"ro.serialno", p.serial}, {"ro.build.version.release", st.android}, {"ro.build.version.sdk", Integer.toString(p.sdk)},
            {"ro.product.manufacturer", "Nuvani"},
            {"ro.product.cpu.abilist", p.abiList},
            {"ro.product.cpu.abi", p.abiList.contains(",") ? p.abiList.substring(0, p.abiList.indexOf(',')) : p.abiList},
            {"ro.build.type", "user"},
            {"gsm.operator.alpha", st.carrier},
            {"gsm.network.type", st.net},
            {"gsm.sim.state", "LOADED"},
            {"ro.nuvani.standin", p.takesStandIn ? "1" : ""},
        };
        if (args.isEmpty()) {
            for (String[] kv : props) o.out.append('[').append(kv[0]).append("]: [").append(kv[1]).append("]\n");
            return 0;
        }
        for (String[] kv : props) {
            if (kv[0].equals(args.get(0))) { o.out.append(kv[1]).append('\n'); return 0; }
        }
        o.out.append('\n');
        return 0;
    }
}

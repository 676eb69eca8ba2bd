package com.nuvani.sim;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.Supplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.zip.ZipEntry;
import java.util.zip.ZipInputStream;

/**
 * "abb_exec:" (arguments separated by NUL) and "exec:" (a command line): raw output, no exit
 * status. The package manager's streamed install ("package install ... -S SIZE") reads the
 * package's bytes from the stream, then answers "Success" or "Failure [...]". With the phone's
 * install delay set, that answer (and the install itself) comes that much later; a host that
 * leaves before it leaves the phone as it was, as an abandoned install session does.
 */
final class ExecStream extends AdbStream {
    /** Larger packages are refused before any byte is kept. */
    static final long MAX_PACKAGE = 256L * 1024 * 1024;

    private final List<String> args;
    private final boolean install;
    private final long size;
    private final ByteArrayOutputStream received = new ByteArrayOutputStream();
    private boolean answered;

    private ExecStream(AdbTransport t, int localId, int remoteId, List<String> args) {
        super(t, localId, remoteId);
        this.args = args;
        boolean inst = args.size() >= 2 && args.get(0).equals("package") && args.get(1).equals("install");
        long sz = -1;
        for (int i = 0; i < args.size() - 1; i++) {
            if (args.get(i).equals("-S")) {
                try {
                    sz = Long.parseLong(args.get(i + 1));
                } catch (NumberFormatException e) {
                    sz = -1;
                }
            }
        }
        this.install = inst;
        this.size = sz;
    }

    static ExecStream abb(AdbTransport t, int localId, int remoteId, String spec) {
        return new ExecStream(t, localId, remoteId, Arrays.asList(spec.split("\0", -1)));
    }

    static ExecStream exec(AdbTransport t, int localId, int remoteId, String line) {
        List<String> a = new ArrayList<>();
        StringBuilder err = new StringBuilder();
        List<DeviceShell.Tok> toks = DeviceShell.tokenize(line, err);
        if (toks == null) return null;
        for (DeviceShell.Tok tk : toks) a.add(tk.text());
        // "exec:cmd package install ..." is the older spelling of the same request.
        if (a.size() >= 1 && a.get(0).equals("cmd")) a = a.subList(1, a.size());
        else a.add(0, "!shell");
        return new ExecStream(t, localId, remoteId, a);
    }

    @Override
    void begin() {
        if (install && size < 0) {
            answer("Failure [INSTALL_FAILED_INVALID_APK: the streamed install needs -S SIZE]\n");
        } else if (install && size > MAX_PACKAGE) {
            answer("Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n");
        } else if (install && size == 0) {
            answer(installPackage(new byte[0]));
        } else if (!install) {
            String line;
            if (args.get(0).equals("!shell")) line = String.join(" ", args.subList(1, args.size()));
            else line = "cmd " + quoteAll(args);
            DeviceShell.Outcome o = t.adbd().shell.run(line);
            answer(o.out.toString() + o.err);
        }
    }

    private static String quoteAll(List<String> a) {
        StringBuilder b = new StringBuilder();
        for (String s : a) {
            if (b.length() > 0) b.append(' ');
            b.append('\'').append(s.replace("'", "'\\''")).append('\'');
        }
        return b.toString();
    }

    @Override
    void onWrite(byte[] data) {
        boolean complete = false;
        if (install && !answered) {
            received.write(data, 0, (int) Math.min(data.length, size - received.size()));
            complete = received.size() >= size;
        }
        // The bytes are taken before the answer goes out, whenever that is.
        ack();
        if (complete) {
            byte[] pkg = received.toByteArray();
            answerAfter(t.adbd().phone.installDelayMs, () -> installPackage(pkg));
        }
    }

    private void answer(String text) { answerAfter(0, () -> text); }

    /** Works out the answer after `delayMs` and sends it; nothing is worked out for a host that left. */
    private synchronized void answerAfter(long delayMs, Supplier<String> outcome) {
        if (answered) return;
        answered = true;
        // Off the transport's reader: the reply waits for OKAYs that the reader delivers.
        thread(() -> {
            if (!stillWanted(delayMs)) {
                finish();
                return;
            }
            byte[] b = outcome.get().getBytes(StandardCharsets.UTF_8);
            try {
                write(b, 0, b.length);
            } catch (IOException e) {
                // the host left before reading it
            }
            finish();
        }, "adbd-exec").start();
    }

    /** Waits `delayMs`; false as soon as the host closes the stream or the transport ends. */
    private boolean stillWanted(long delayMs) {
        if (delayMs <= 0) return true;
        long end = System.nanoTime() + delayMs * 1_000_000L;
        while (!closed) {
            long left = (end - System.nanoTime()) / 1_000_000L;
            if (left <= 0) return true;
            Adbd.sleepQuietly(Math.min(left, 20));
        }
        return false;
    }

    private static final Pattern PACKAGE = Pattern.compile("\\bpackage\\s*=\\s*\"([^\"]*)\"");
    private static final Pattern VERSION = Pattern.compile("android:versionName\\s*=\\s*\"([^\"]*)\"");

    /** Installs a package file: a zip whose AndroidManifest.xml names our package and its version. */
    String installPackage(byte[] pkg) {
        String manifest = null;
        try (ZipInputStream z = new ZipInputStream(new ByteArrayInputStream(pkg))) {
            ZipEntry e;
            while ((e = z.getNextEntry()) != null) {
                if (e.getName().equals("AndroidManifest.xml")) {
                    manifest = new String(z.readNBytes(1024 * 1024), StandardCharsets.UTF_8);
                    break;
                }
            }
        } catch (IOException | IllegalArgumentException e) {
            manifest = null;
        }
        if (manifest == null) {
            return "Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse /data/app/vmdl.tmp/base.apk: no AndroidManifest.xml]\n";
        }
        Matcher pm = PACKAGE.matcher(manifest);
        Matcher vm = VERSION.matcher(manifest);
        if (!pm.find() || !vm.find()) {
            return "Failure [INSTALL_PARSE_FAILED_MANIFEST_MALFORMED: package or versionName missing]\n";
        }
        if (!pm.group(1).equals(SimPhone.PACKAGE)) {
            return "Failure [INSTALL_FAILED_VERIFICATION_FAILURE: this phone takes only " + SimPhone.PACKAGE + "]\n";
        }
        boolean replace = args.contains("-r");
        if (t.adbd().phone.installedVersion != null && !replace) {
            return "Failure [INSTALL_FAILED_ALREADY_EXISTS: Attempt to re-install " + SimPhone.PACKAGE + " without first uninstalling.]\n";
        }
        // Replacing the package stops the running app, as Android does.
        t.adbd().app.stop();
        t.adbd().phone.installedVersion = vm.group(1);
        return "Success\n";
    }

    @Override
    void released() {}
}

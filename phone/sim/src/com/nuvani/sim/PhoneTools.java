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
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;

/**
 * The phone's own read-only tools that a program run by adb's shell user calls by name
 * (/system/bin/dumpsys, /system/bin/getprop): a folder of small executables put first on such a
 * program's PATH, each handing its command line to this phone's shell over the phone's loopback
 * and printing the answer. So a pushed program reads the same battery, signal, properties and DNS
 * servers that `adb shell` shows, and the knobs move them alike. Only these tools are served: the
 * socket is no general way into the shell.
 */
final class PhoneTools {
    static final List<String> NAMES = List.of("dumpsys", "getprop");
    static final int MAX_LINE = 4096;

    private final DeviceShell shell;
    private final ServerSocket listener;
    final Path bin;

    /** Listens on the phone's loopback and writes the tools into {@code bin}. */
    PhoneTools(DeviceShell shell, Path bin) throws IOException {
        this.shell = shell;
        this.bin = Files.createDirectories(bin);
        listener = new ServerSocket();
        listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 16);
        // Removed with the simulator when it ends normally: the folder after its files.
        this.bin.toFile().deleteOnExit();
        for (String name : NAMES) writeTool(name);
        Knobs.serveEach(listener, "phone-tool", this::serve);
    }

    /** The folder beside the phone's /data/local/tmp (never inside it: the host may list and clean that). */
    static Path binFor(PhoneFiles files) {
        return files.dir.resolveSibling(files.dir.getFileName() + "-system-bin");
    }

    /** PATH for a program the shell user starts: the phone's tools first. */
    String path(String inherited) {
        return inherited == null || inherited.isEmpty() ? bin.toString() : bin + ":" + inherited;
    }

    private void writeTool(String name) throws IOException {
        // bash's /dev/tcp needs no other program. The arguments travel single-quoted for the
        // shell; the tools take none with a quote in it.
        String script = "#!/bin/bash\n"
            + "# The phone simulator's " + name + ": its shell answers.\n"
            + "line=" + name + "\n"
            + "for a in \"$@\"; do\n"
            + "  case $a in *\\'*) echo \"" + name + ": no quotes in arguments\" >&2; exit 2;; esac\n"
            + "  line+=\" '$a'\"\n"
            + "done\n"
            + "exec 3<>/dev/tcp/127.0.0.1/" + listener.getLocalPort() + " || exit 1\n"
            + "printf '%s\\n' \"$line\" >&3\n"
            + "cat <&3\n";
        Path p = bin.resolve(name);
        p.toFile().deleteOnExit();
        Path tmp = bin.resolve("." + name + ".new");
        Files.writeString(tmp, script, StandardCharsets.UTF_8);
        Files.setPosixFilePermissions(tmp, PosixFilePermissions.fromString("rwxr-xr-x"));
        Files.move(tmp, p, java.nio.file.StandardCopyOption.REPLACE_EXISTING, java.nio.file.StandardCopyOption.ATOMIC_MOVE);
    }

    private void serve(Socket s) {
        try (s) {
            s.setSoTimeout(10_000);
            BufferedReader in = new BufferedReader(new InputStreamReader(s.getInputStream(), StandardCharsets.UTF_8));
            String line = Knobs.readLine(in);
            OutputStream out = s.getOutputStream();
            out.write(answer(line).getBytes(StandardCharsets.UTF_8));
            out.flush();
        } catch (IOException e) {
            // the tool went away
        }
    }

    /** What the tool prints for its command line: the shell's output and errors, as on a phone. */
    String answer(String line) {
        if (line == null) return "";
        if (line.length() > MAX_LINE) return "/system/bin/sh: command line too long\n";
        StringBuilder err = new StringBuilder();
        List<DeviceShell.Tok> toks = DeviceShell.tokenize(line, err);
        if (toks == null || toks.isEmpty()) return err.toString();
        // One tool with plain arguments: no pipes, lists or redirections come this way.
        for (DeviceShell.Tok tk : toks) if (tk.op()) return "/system/bin/sh: " + tk.text() + ": not a tool argument\n";
        if (!NAMES.contains(toks.get(0).text())) return "/system/bin/sh: " + toks.get(0).text() + ": not one of the phone's tools\n";
        DeviceShell.Outcome o = shell.run(line);
        return o.out.toString() + o.err;
    }

    void close() {
        try {
            listener.close();
        } catch (IOException e) {
            // already closed
        }
    }
}

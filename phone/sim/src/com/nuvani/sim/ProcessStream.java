package com.nuvani.sim;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * A program the host pushed to /data/local/tmp, run from an "exec:" or "shell:" stream as adb's
 * shell user runs it: natively, in the simulator's network namespace. The stream's bytes are its
 * standard input; its output goes back raw (exec:, shell: without v2: stdout and stderr
 * together) or in shell-protocol packets (shell,v2). When the stream closes, the host leaves or
 * the cable is pulled, the program gets SIGHUP and its standard input ends, as the shell's
 * session ends around it on a phone.
 */
final class ProcessStream extends AdbStream {
    private static final int ID_STDIN = 0;
    private static final int ID_CLOSE_STDIN = 3;

    private final List<String> args;
    private final boolean v2;
    private final HostInput in = new HostInput(this);
    private volatile Process process;
    private final Object outputLock = new Object();

    private ProcessStream(AdbTransport t, int localId, int remoteId, List<String> args, boolean v2) {
        super(t, localId, remoteId);
        this.args = args;
        this.v2 = v2;
    }

    /** Whether this command line runs a pushed program; what else it holds is not looked at. */
    static boolean runsPushedFile(List<DeviceShell.Tok> toks) {
        if (toks == null || toks.isEmpty() || toks.get(0).op()) return false;
        for (DeviceShell.Tok tk : toks) if (tk.op()) return false;
        return toks.get(0).text().startsWith(PhoneFiles.TMP + "/");
    }

    static ProcessStream open(AdbTransport t, int localId, int remoteId, List<DeviceShell.Tok> toks, boolean v2) {
        List<String> a = new ArrayList<>();
        for (DeviceShell.Tok tk : toks) a.add(tk.text());
        return new ProcessStream(t, localId, remoteId, a, v2);
    }

    @Override
    void begin() {
        thread(this::run, "adbd-process").start();
    }

    private void run() {
        String phonePath = args.get(0);
        Path file = t.adbd().files.resolve(phonePath);
        String sh = "/system/bin/sh: " + phonePath + ": ";
        if (file == null || !Files.isRegularFile(file)) {
            refuse(sh + "inaccessible or not found\n", 127);
            return;
        }
        // A phone whose /data/local/tmp is mounted noexec refuses every program in it.
        if (t.adbd().phone.noexec || !Files.isExecutable(file)) {
            refuse(sh + "can't execute: Permission denied\n", 126);
            return;
        }
        List<String> argv = new ArrayList<>(args);
        argv.set(0, file.toString());
        ProcessBuilder pb = new ProcessBuilder(argv).directory(t.adbd().files.dir.toFile());
        // A phone's shell user finds its system tools on PATH.
        PhoneTools tools = t.adbd().tools;
        if (tools != null) pb.environment().put("PATH", tools.path(pb.environment().get("PATH")));
        pb.redirectErrorStream(!v2);
        Process p;
        try {
            p = pb.start();
        } catch (IOException e) {
            String why = String.valueOf(e.getMessage());
            // A file for another ABI: the kernel will not load it.
            if (why.contains("error=8")) refuse(sh + "not executable: wrong architecture (Exec format error)\n", 126);
            else refuse(sh + "can't execute: " + why + "\n", 126);
            return;
        }
        process = p;
        t.adbd().started(p);
        t.adbd().log("started " + phonePath + " as pid " + p.pid());
        if (closed) hangUp();
        Thread err = null;
        if (v2) {
            err = thread(() -> pump(p.getErrorStream(), ShellStream.ID_STDERR), "adbd-process-err");
            err.start();
        }
        thread(() -> feed(p.getOutputStream()), "adbd-process-in").start();
        pump(p.getInputStream(), ShellStream.ID_STDOUT);
        try {
            if (err != null) err.join();
            int status = p.waitFor();
            t.adbd().log(phonePath + " exited with status " + status);
            if (v2) send(ShellStream.packet(ShellStream.ID_EXIT, new byte[] {(byte) status}));
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } catch (IOException e) {
            // the host left
        } finally {
            t.adbd().ended(p);
        }
        finish();
    }

    private void refuse(String message, int status) {
        byte[] m = message.getBytes(StandardCharsets.UTF_8);
        try {
            if (v2) {
                send(ShellStream.packet(ShellStream.ID_STDERR, m));
                send(ShellStream.packet(ShellStream.ID_EXIT, new byte[] {(byte) status}));
            } else {
                send(m);
            }
        } catch (IOException e) {
            // the host left
        }
        finish();
    }

    private void send(byte[] b) throws IOException {
        synchronized (outputLock) {
            write(b, 0, b.length);
        }
    }

    /** The program's output to the host until it closes its end. */
    private void pump(InputStream from, int id) {
        byte[] buf = new byte[16 * 1024];
        try {
            int n;
            while ((n = from.read(buf)) > 0) {
                byte[] piece = new byte[n];
                System.arraycopy(buf, 0, piece, 0, n);
                send(v2 ? ShellStream.packet(id, piece) : piece);
            }
        } catch (IOException e) {
            // the stream or the program ended; the other side sees to the rest
        }
    }

    /** The host's bytes to the program's standard input; its end closes that input. */
    private void feed(OutputStream to) {
        try (to) {
            if (!v2) {
                // Each piece at once: the program waits for its first line.
                byte[] buf = new byte[64 * 1024];
                int n;
                while ((n = in.read(buf, 0, buf.length)) > 0) {
                    to.write(buf, 0, n);
                    to.flush();
                }
                return;
            }
            while (true) {
                byte[] h = in.readExactly(5);
                int id = h[0] & 0xff;
                int len = ByteBuffer.wrap(h, 1, 4).order(ByteOrder.LITTLE_ENDIAN).getInt();
                if (len < 0 || len > AdbTransport.MAX_PAYLOAD) return;
                byte[] data = in.readExactly(len);
                if (id == ID_STDIN) {
                    to.write(data);
                    to.flush();
                } else if (id == ID_CLOSE_STDIN) {
                    return;
                }
                // window size changes mean nothing without a terminal
            }
        } catch (IOException e) {
            // the program closed its input, or the stream ended
        }
    }

    @Override
    void onWrite(byte[] data) {
        if (!in.offer(data)) finish();
    }

    @Override
    void released() {
        // The hang-up first, as a terminal session's end comes before its input runs dry.
        hangUp();
        in.end();
    }

    private void hangUp() {
        Process p = process;
        if (p == null || !p.isAlive()) return;
        t.adbd().log("SIGHUP to pid " + p.pid());
        signal(p, "HUP");
    }

    /** Java signals only with TERM and KILL; kill(1) sends the rest. */
    static void signal(Process p, String name) {
        try {
            Process k = new ProcessBuilder("kill", "-" + name, Long.toString(p.pid()))
                    .redirectErrorStream(true).redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
            k.waitFor(5, TimeUnit.SECONDS);
        } catch (IOException e) {
            p.destroy();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}

import com.nuvani.core.Wire;
import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.channels.ServerSocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The native phone agent beside the Java core on the same load, each a process of its own as on
 * the phone, the load driven from this process: new flows a second and the CPU each costs, one
 * flow's throughput down and up and the CPU per GiB, and the resident memory with 100 flows open.
 * CPU and memory are the server process's own (/proc), so the load's side does not count.
 * Usage: Compare AGENT_BINARY SIM_JAR
 */
public final class Compare {
    static final int ROUNDS = 3;
    static final int NEW_FLOWS = 2000;
    static final int WARM_FLOWS = 2000;
    static final long STREAM_BYTES = 256L << 20;
    static final int OPEN_FLOWS = 100;
    static final long TICKS_PER_SECOND = 100;  // USER_HZ, which /proc/PID/stat counts in
    static final byte[] TOKEN = new byte[16];
    static final Map<String, String> UNITS = Map.of("new_flows", "flows/s", "new_flow_cpu", "us",
        "down_1flow", "MB/s", "up_1flow", "MB/s", "cpu_per_gib", "ms", "rss_100flows", "MiB");

    /** A relay under test: its process and the loopback port of its tunnel listener. */
    record Server(String name, Process process, int port) {}

    public static void main(String[] a) throws Exception {
        new java.security.SecureRandom().nextBytes(TOKEN);
        String hex = hex(TOKEN);
        List<Server> servers = new ArrayList<>();
        try {
            servers.add(startCore(a[1], hex));
            servers.add(startAgent(a[0], hex));
            compare(servers);
        } finally {
            for (Server s : servers) {
                s.process.destroy();
                if (!s.process.waitFor(5, TimeUnit.SECONDS)) s.process.destroyForcibly();
            }
        }
    }

    /**
     * Each load in ROUNDS rounds that alternate between the two, so a burst of the machine's other
     * work hits both alike; a rate is the best round's, a cost the sum over all rounds.
     */
    static void compare(List<Server> servers) throws Exception {
        List<Map<String, Double>> figures = new ArrayList<>();
        for (Server s : servers) figures.add(new LinkedHashMap<>());

        ServerSocketChannel echo = Bench.echoServer();
        int dest = ((InetSocketAddress) echo.getLocalAddress()).getPort();
        ByteArrayOutputStream req = new ByteArrayOutputStream();
        req.write(Wire.encode(Wire.KIND_TCP_EARLY, TOKEN, Bench.LO, dest));
        req.write(new byte[] {0, 1, 'x'});
        byte[] request = req.toByteArray();
        for (Server s : servers) Bench.oneFlows(s.port, request, WARM_FLOWS);  // the JIT compiles the core's path
        long[] cpu = new long[servers.size()];
        for (int r = 0; r < ROUNDS; r++) {
            for (int i = 0; i < servers.size(); i++) {
                long pid = servers.get(i).process.pid();
                long c0 = cpuTicks(pid);
                long t0 = System.nanoTime();
                Bench.oneFlows(servers.get(i).port, request, NEW_FLOWS);
                figures.get(i).merge("new_flows", NEW_FLOWS / ((System.nanoTime() - t0) / 1e9), Math::max);
                cpu[i] += cpuTicks(pid) - c0;
            }
        }
        echo.close();
        for (int i = 0; i < servers.size(); i++) {
            figures.get(i).put("new_flow_cpu", cpu[i] * 1e6 / TICKS_PER_SECOND / (ROUNDS * NEW_FLOWS));
        }

        ServerSocket source = Bench.source(STREAM_BYTES);
        for (Server s : servers) Bench.relay(s.port, TOKEN, source.getLocalPort(), 1);  // warm-up
        cpu = new long[servers.size()];
        for (int r = 0; r < ROUNDS; r++) {
            for (int i = 0; i < servers.size(); i++) {
                Server s = servers.get(i);
                long c0 = cpuTicks(s.process.pid());
                figures.get(i).merge("down_1flow", Bench.relay(s.port, TOKEN, source.getLocalPort(), 1), Math::max);
                figures.get(i).merge("up_1flow", upload(s.port, STREAM_BYTES), Math::max);
                cpu[i] += cpuTicks(s.process.pid()) - c0;
            }
        }
        source.close();
        double gib = 2.0 * ROUNDS * STREAM_BYTES / (1L << 30);
        for (int i = 0; i < servers.size(); i++) {
            figures.get(i).put("cpu_per_gib", cpu[i] * 1e3 / TICKS_PER_SECOND / gib);
            figures.get(i).put("rss_100flows", rssWithOpenFlows(servers.get(i), servers.get(i).process.pid()) / 1024.0);
        }

        for (int i = 0; i < servers.size(); i++) {
            Map<String, Double> f = figures.get(i);
            for (Map.Entry<String, Double> e : f.entrySet()) {
                System.out.printf("phone_%s_%s: %.1f %s%n", servers.get(i).name, e.getKey(), e.getValue(), UNITS.get(e.getKey()));
            }
        }
        // Agent over core: above 1 the agent is ahead for rates, below 1 for costs.
        Map<String, Double> core = figures.get(0), agent = figures.get(1);
        for (String k : core.keySet()) {
            System.out.printf("phone_agent_vs_core_%s: %.2f x%n", k, agent.get(k) / core.get(k));
        }
    }

    static Server startCore(String jar, String hex) throws Exception {
        Path ready = Files.createTempFile("nuvani-bench-core", ".ready");
        Files.delete(ready);
        Process p = new ProcessBuilder("java", "-XX:+UseSerialGC", "-jar", jar, "--core-only", "--token", hex,
            "--tunnel-port", "0", "--knob-port", "0", "--ready-file", ready.toString())
            .redirectErrorStream(true).redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        while (!Files.exists(ready)) {
            if (!p.isAlive() || System.nanoTime() > end) throw new IOException("the Java core did not start");
            Thread.sleep(20);
        }
        int port = -1;
        for (String l : Files.readAllLines(ready)) if (l.startsWith("tunnel-port=")) port = Integer.parseInt(l.substring(12));
        Files.delete(ready);
        return new Server("core", p, port);
    }

    static Server startAgent(String binary, String hex) throws Exception {
        Process p = new ProcessBuilder(binary, "--tcp", "0", "--idle-exit", "3600")
            .redirectError(ProcessBuilder.Redirect.DISCARD).start();
        // The token on standard input, which stays open: its end would end the agent.
        p.getOutputStream().write((hex + "\n").getBytes(StandardCharsets.US_ASCII));
        p.getOutputStream().flush();
        String line = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.US_ASCII)).readLine();
        if (line == null || !line.startsWith("ready tcp:")) throw new IOException("the agent did not start: " + line);
        return new Server("agent", p, Integer.parseInt(line.substring(line.lastIndexOf(':') + 1)));
    }

    /** MB/s of one kind-1 flow that writes `bytes` to a loopback sink through the relay. */
    static double upload(int port, long bytes) throws Exception {
        AtomicLong got = new AtomicLong();
        try (ServerSocket sink = new ServerSocket(0, 4, Bench.LO)) {
            Thread reader = new Thread(() -> {
                try (Socket c = sink.accept(); InputStream in = c.getInputStream()) {
                    byte[] buf = new byte[256 * 1024];
                    int n;
                    while (got.get() < bytes && (n = in.read(buf)) > 0) got.addAndGet(n);
                } catch (IOException e) {
                    System.err.println("bench upload sink: " + e);
                }
            });
            reader.start();
            long t0 = System.nanoTime();
            try (Socket s = new Socket(Bench.LO, port)) {
                s.setSendBufferSize(1 << 20);
                OutputStream o = s.getOutputStream();
                o.write(Wire.encode(Wire.KIND_TCP, TOKEN, Bench.LO, sink.getLocalPort()));
                if (s.getInputStream().read() != 0) throw new IOException("open refused");
                byte[] buf = new byte[256 * 1024];
                for (long left = bytes; left > 0; left -= buf.length) o.write(buf, 0, (int) Math.min(buf.length, left));
                reader.join();
            }
            return got.get() / 1e6 / ((System.nanoTime() - t0) / 1e9);
        }
    }

    /** VmRSS in KiB with OPEN_FLOWS flows open at once, each having carried 16 KiB each way. */
    static long rssWithOpenFlows(Server s, long pid) throws Exception {
        ServerSocketChannel echo = Bench.echoServer();
        int dest = ((InetSocketAddress) echo.getLocalAddress()).getPort();
        List<Socket> open = new ArrayList<>();
        byte[] chunk = new byte[16 * 1024];
        try {
            for (int i = 0; i < OPEN_FLOWS; i++) {
                Socket c = new Socket(Bench.LO, s.port);
                open.add(c);
                c.setSoTimeout(10_000);
                c.getOutputStream().write(Wire.encode(Wire.KIND_TCP, TOKEN, Bench.LO, dest));
                if (c.getInputStream().read() != 0) throw new IOException("open refused");
                c.getOutputStream().write(chunk);
                c.getInputStream().readNBytes(chunk.length);
            }
            return statusField(pid, "VmRSS:");
        } finally {
            for (Socket c : open) c.close();
            echo.close();
        }
    }

    static long cpuTicks(long pid) throws IOException {
        String stat = Files.readString(Path.of("/proc/" + pid + "/stat"));
        // The fields after the command's closing parenthesis: state is the 3rd of the line, utime the 14th.
        String[] w = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
        return Long.parseLong(w[11]) + Long.parseLong(w[12]);
    }

    static long statusField(long pid, String key) throws IOException {
        for (String l : Files.readAllLines(Path.of("/proc/" + pid + "/status"))) {
            if (l.startsWith(key)) return Long.parseLong(l.substring(key.length()).trim().split("\\s+")[0]);
        }
        throw new IOException(key + " not in /proc/" + pid + "/status");
    }

    static String hex(byte[] b) {
        StringBuilder s = new StringBuilder();
        for (byte x : b) s.append(String.format("%02x", x));
        return s.toString();
    }
}

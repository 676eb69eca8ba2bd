import com.nuvani.core.PhoneStatus;
import com.nuvani.core.TunnelConfig;
import com.nuvani.core.TunnelServer;
import com.nuvani.core.Wire;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Relay throughput of the phone core: a source on loopback sends a fixed amount per flow through
 * the core (directly, or through adb's forward when given its port) to readers playing the PC.
 * Also the core's cost of a new flow ("newflows" runs that part alone).
 * Usage: Bench local | Bench newflows | Bench forward PORT TOKENHEX
 */
public final class Bench {
    static final InetAddress LO = InetAddress.getLoopbackAddress();

    public static void main(String[] a) throws Exception {
        if (a[0].equals("local") || a[0].equals("newflows")) {
            byte[] token = new byte[16];
            TunnelConfig cfg = new TunnelConfig();
            cfg.port = 0;
            TunnelServer srv = new TunnelServer(cfg, PhoneStatus::new);
            srv.setToken(token);
            srv.start();
            if (a[0].equals("local")) {
                ServerSocket source = source(1L << 30);
                relay(srv.port(), token, source.getLocalPort(), 1);  // warm-up
                print("phone_core_relay_1flow", relay(srv.port(), token, source.getLocalPort(), 1), "MB/s");
                print("phone_core_relay_4flows", relay(srv.port(), token, source.getLocalPort(), 4), "MB/s");
                source.close();
            }
            newFlows(srv, token);
            if (a[0].equals("local")) idle(srv);
            srv.stop();
        } else {
            ServerSocket source = source(256L << 20);
            int port = Integer.parseInt(a[1]);
            byte[] token = Wire.parseHexToken(a[2]);
            print("phone_adb_forward_relay_1flow", relay(port, token, source.getLocalPort(), 1), "MB/s");
            print("phone_adb_forward_relay_4flows", relay(port, token, source.getLocalPort(), 4), "MB/s");
            source.close();
        }
    }

    static void print(String name, double v, String unit) {
        System.out.printf("%s: %.1f %s%n", name, v, unit);
    }

    /** Every connection gets `bytes` bytes, then the end of stream. */
    static ServerSocket source(long bytes) throws IOException {
        ServerSocket ss = new ServerSocket(0, 64, LO);
        Thread t = new Thread(() -> {
            byte[] buf = new byte[256 * 1024];
            while (!ss.isClosed()) {
                try {
                    Socket c = ss.accept();
                    new Thread(() -> {
                        try (c) {
                            OutputStream o = c.getOutputStream();
                            for (long left = bytes; left > 0; left -= buf.length) o.write(buf, 0, (int) Math.min(buf.length, left));
                        } catch (IOException e) {
                            // reader gone
                        }
                    }).start();
                } catch (IOException e) {
                    return;
                }
            }
        });
        t.setDaemon(true);
        t.start();
        return ss;
    }

    /** Aggregate MB/s of `flows` kind-1 flows read to their end at once. */
    static double relay(int port, byte[] token, int dest, int flows) throws Exception {
        AtomicLong total = new AtomicLong();
        List<Thread> ts = new ArrayList<>();
        long t0 = System.nanoTime();
        for (int i = 0; i < flows; i++) {
            Thread t = new Thread(() -> {
                try (Socket s = new Socket(LO, port)) {
                    s.setReceiveBufferSize(1 << 20);
                    s.getOutputStream().write(Wire.encode(Wire.KIND_TCP, token, LO, dest));
                    InputStream in = s.getInputStream();
                    if (in.read() != 0) throw new IOException("open refused");
                    byte[] buf = new byte[256 * 1024];
                    int n;
                    while ((n = in.read(buf)) > 0) total.addAndGet(n);
                } catch (IOException e) {
                    System.err.println("bench flow: " + e);
                }
            });
            t.start();
            ts.add(t);
        }
        for (Thread t : ts) t.join();
        double secs = (System.nanoTime() - t0) / 1e9;
        return total.get() / 1e6 / secs;
    }

    /**
     * The core's own cost of a new flow, as the engine opens them: a connection, a kind-5 request
     * with a 1-byte frame right behind it, the status and the echoed frame, both ends of stream,
     * the close; one flow after the other to an echo server on loopback. The CPU figure is the
     * core's loop thread alone (user and system time), so the PC's side and the echo server here
     * do not count in it.
     */
    static void newFlows(TunnelServer srv, byte[] token) throws Exception {
        ServerSocketChannel echo = echoServer();
        int dest = ((InetSocketAddress) echo.getLocalAddress()).getPort();
        ByteArrayOutputStream req = new ByteArrayOutputStream();
        req.write(Wire.encode(Wire.KIND_TCP_EARLY, token, LO, dest));
        req.write(new byte[] {0, 1, 'x'});
        byte[] request = req.toByteArray();
        long loop = loopThread();
        ThreadMXBean mx = ManagementFactory.getThreadMXBean();
        oneFlows(srv.port(), request, 5000);  // warm-up: let the JIT compile the path first
        int n = 10000;
        long cpu0 = mx.getThreadCpuTime(loop);
        long user0 = mx.getThreadUserTime(loop);
        long t0 = System.nanoTime();
        double[] firstByte = oneFlows(srv.port(), request, n);
        double secs = (System.nanoTime() - t0) / 1e9;
        long cpu1 = mx.getThreadCpuTime(loop);
        long user1 = mx.getThreadUserTime(loop);
        Arrays.sort(firstByte);
        print("phone_core_new_flows", n / secs, "flows/s");
        print("phone_core_new_flow_cpu", (cpu1 - cpu0) / 1e3 / n, "us");
        print("phone_core_new_flow_cpu_user", (user1 - user0) / 1e3 / n, "us");
        print("phone_core_first_byte_p50", firstByte[n / 2], "us");
        print("phone_core_first_byte_p99", firstByte[n * 99 / 100], "us");
        echo.close();
    }

    /** Runs `n` flows one after the other; the time from connect to the echoed byte of each, in us. */
    static double[] oneFlows(int port, byte[] request, int n) throws IOException {
        double[] us = new double[n];
        byte[] buf = new byte[8];
        for (int i = 0; i < n; i++) {
            try (Socket s = new Socket()) {
                s.setTcpNoDelay(true);
                s.setSoTimeout(10_000);
                long t = System.nanoTime();
                s.connect(new InetSocketAddress(LO, port));
                OutputStream o = s.getOutputStream();
                DataInputStream in = new DataInputStream(s.getInputStream());
                o.write(request);
                in.readFully(buf, 0, 4);  // status, then the frame of the echoed byte
                us[i] = (System.nanoTime() - t) / 1e3;
                if (buf[0] != 0 || buf[3] != 'x') throw new IOException("unexpected answer " + Arrays.toString(buf));
                o.write(new byte[] {0, 0});
                in.readFully(buf, 0, 2);  // the destination's end of stream
                if (in.read() != -1) throw new IOException("the flow did not end");
            }
        }
        return us;
    }

    /** Echoes every connection's bytes and passes its end of stream on; one thread, one selector. */
    static ServerSocketChannel echoServer() throws IOException {
        ServerSocketChannel ss = ServerSocketChannel.open();
        ss.bind(new InetSocketAddress(LO, 0), 1024);
        Selector sel = Selector.open();
        ss.configureBlocking(false);
        ss.register(sel, SelectionKey.OP_ACCEPT);
        Thread t = new Thread(() -> {
            ByteBuffer b = ByteBuffer.allocateDirect(65536);
            try (sel) {
                while (ss.isOpen()) {
                    sel.select(200);
                    for (SelectionKey k : sel.selectedKeys()) {
                        if (k.isAcceptable()) {
                            for (SocketChannel c; (c = ss.accept()) != null; ) {
                                c.configureBlocking(false);
                                c.setOption(StandardSocketOptions.TCP_NODELAY, true);
                                c.register(sel, SelectionKey.OP_READ);
                            }
                            continue;
                        }
                        SocketChannel c = (SocketChannel) k.channel();
                        b.clear();
                        int got;
                        try {
                            got = c.read(b);
                            b.flip();
                            c.write(b);  // a byte at a time never fills the send buffer
                        } catch (IOException e) {
                            got = -1;
                        }
                        if (got < 0) c.close();
                    }
                    sel.selectedKeys().clear();
                }
            } catch (IOException e) {
                // the benchmark is over
            }
        }, "bench-echo");
        t.setDaemon(true);
        t.start();
        return ss;
    }

    static long loopThread() {
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().equals("nuvani-tunnel")) return t.getId();
        }
        throw new IllegalStateException("the core's loop thread is not running");
    }

    /** What 2,000 idle pooled connections cost the core: threads and heap. */
    static void idle(TunnelServer srv) throws Exception {
        System.gc();
        Runtime rt = Runtime.getRuntime();
        long heap0 = rt.totalMemory() - rt.freeMemory();
        int threads0 = Thread.activeCount();
        List<Socket> idle = new ArrayList<>();
        for (int i = 0; i < 2000; i++) idle.add(new Socket(LO, srv.port()));
        while (srv.openConnections() < 2000) Thread.sleep(10);
        System.gc();
        long heap1 = rt.totalMemory() - rt.freeMemory();
        System.out.printf("phone_core_idle2000_threads_added: %d threads%n", Thread.activeCount() - threads0);
        print("phone_core_idle2000_heap", Math.max(0, heap1 - heap0) / 1048576.0, "MiB");
        for (Socket s : idle) s.close();
    }
}

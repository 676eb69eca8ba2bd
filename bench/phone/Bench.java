import com.nuvani.core.PhoneStatus;
import com.nuvani.core.TunnelConfig;
import com.nuvani.core.TunnelServer;
import com.nuvani.core.Wire;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Relay throughput of the phone core: a source on loopback sends a fixed amount per flow through
 * the core (directly, or through adb's forward when given its port) to readers playing the PC.
 * Usage: Bench local | Bench forward PORT TOKENHEX
 */
public final class Bench {
    static final InetAddress LO = InetAddress.getLoopbackAddress();

    public static void main(String[] a) throws Exception {
        ServerSocket source = source(a[0].equals("local") ? 1L << 30 : 256L << 20);
        if (a[0].equals("local")) {
            byte[] token = new byte[16];
            TunnelConfig cfg = new TunnelConfig();
            cfg.port = 0;
            TunnelServer srv = new TunnelServer(cfg, PhoneStatus::new);
            srv.setToken(token);
            srv.start();
            relay(srv.port(), token, source.getLocalPort(), 1);  // warm-up
            print("phone_core_relay_1flow", relay(srv.port(), token, source.getLocalPort(), 1), "MB/s");
            print("phone_core_relay_4flows", relay(srv.port(), token, source.getLocalPort(), 4), "MB/s");
            idle(srv);
            srv.stop();
        } else {
            int port = Integer.parseInt(a[1]);
            byte[] token = Wire.parseHexToken(a[2]);
            print("phone_adb_forward_relay_1flow", relay(port, token, source.getLocalPort(), 1), "MB/s");
            print("phone_adb_forward_relay_4flows", relay(port, token, source.getLocalPort(), 4), "MB/s");
        }
        source.close();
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

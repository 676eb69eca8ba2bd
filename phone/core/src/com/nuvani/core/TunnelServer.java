package com.nuvani.core;

import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.nio.channels.Channel;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.Iterator;
import java.util.Set;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The phone's end of the tunnel: one thread and one selector carry every connection, so thousands
 * of idle pooled connections cost a socket each and no thread.
 */
public final class TunnelServer {
    private static final long TICK_MILLIS = 250;
    private static final long ACCEPT_PAUSE_MILLIS = 100;

    final TunnelConfig cfg;
    final StatusProvider statusProvider;
    /** Echo requests wait for their replies here, a few at a time, never on the loop. */
    private final java.util.concurrent.ThreadPoolExecutor echoThreads = new java.util.concurrent.ThreadPoolExecutor(
            4, 4, 30, java.util.concurrent.TimeUnit.SECONDS, new java.util.concurrent.ArrayBlockingQueue<>(256), r -> {
                Thread t = new Thread(r, "nuvani-echo");
                t.setDaemon(true);
                return t;
            });
    /** Buffers of ended flows for the next ones (loop thread only). */
    final BufferPool buffers = new BufferPool(8L << 20);
    private volatile byte[] token;
    private volatile int receiveBuffer;

    private Selector selector;
    private ServerSocketChannel server;
    private SelectionKey acceptKey;
    private Thread thread;
    private volatile boolean running;
    private final ConcurrentLinkedQueue<Runnable> tasks = new ConcurrentLinkedQueue<>();
    /** Channels whose keys were cancelled, closed once the next select has deregistered them. */
    private final ArrayList<Channel> released = new ArrayList<>();
    private final Set<Handler> handlers = new HashSet<>();
    private final AtomicInteger handlerCount = new AtomicInteger();
    private long acceptPausedUntil;

    public TunnelServer(TunnelConfig cfg, StatusProvider statusProvider) {
        this.cfg = cfg;
        this.statusProvider = statusProvider;
        this.receiveBuffer = cfg.receiveBuffer;
        echoThreads.allowCoreThreadTimeOut(true);
    }

    /** Binds and starts the loop thread; an error to bind is returned to the caller as thrown. */
    public synchronized void start() throws IOException {
        if (running) return;
        selector = Selector.open();
        try {
            server = ServerSocketChannel.open();
            server.setOption(StandardSocketOptions.SO_REUSEADDR, true);
            server.bind(new InetSocketAddress(cfg.listenAddress, cfg.port), 1024);
            server.configureBlocking(false);
            acceptKey = server.register(selector, SelectionKey.OP_ACCEPT, null);
        } catch (IOException e) {
            if (server != null) server.close();
            selector.close();
            throw e;
        }
        running = true;
        thread = new Thread(this::loop, "nuvani-tunnel");
        thread.setDaemon(true);
        thread.start();
    }

    /** Closes the listener and every connection, and waits for the loop to end. */
    public void stop() {
        Thread t;
        synchronized (this) {
            if (!running) return;
            running = false;
            t = thread;
            selector.wakeup();
        }
        try {
            t.join(5000);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    public boolean isRunning() { return running; }

    /** Runs `r` on the loop thread, soon. */
    void post(Runnable r) {
        tasks.add(r);
        Selector s = selector;
        if (s != null) s.wakeup();
    }

    /**
     * Runs a blocking echo request on one of the echo threads; false when too many are queued
     * already (the request is then dropped, as a flooded network would).
     */
    boolean echo(Runnable r) {
        try {
            echoThreads.execute(r);
            return true;
        } catch (java.util.concurrent.RejectedExecutionException e) {
            return false;
        }
    }

    /** The bound port (useful when the configured port was 0). */
    public int port() {
        return server == null ? -1 : server.socket().getLocalPort();
    }

    /** The token of the current start command; null refuses every request. */
    public void setToken(byte[] t) { token = t == null ? null : t.clone(); }

    /** Receive buffer size for sockets of new flows, as the PC's "tune" asks. */
    public int receiveBuffer() { return receiveBuffer; }

    void tune(int bytes) { receiveBuffer = bytes; }

    /** Connections currently held: handshakes, flows and control channels. */
    public int openConnections() { return handlerCount.get(); }

    boolean tokenMatches(byte[] got) {
        byte[] want = token;
        // isEqual takes the same time wherever the first difference lies.
        return want != null && MessageDigest.isEqual(want, got);
    }

    Selector selector() { return selector; }

    void add(Handler h) {
        handlers.add(h);
        handlerCount.set(handlers.size());
    }

    void remove(Handler h) {
        handlers.remove(h);
        handlerCount.set(handlers.size());
    }

    static long now() { return System.nanoTime() / 1_000_000; }

    private void loop() {
        long lastTick = now();
        try {
            while (running) {
                // Released channels wait for a select to deregister them: do not sleep on them.
                if (released.isEmpty()) selector.select(TICK_MILLIS);
                else selector.selectNow();
                closeReleased();
                Runnable r;
                while ((r = tasks.poll()) != null) r.run();
                Iterator<SelectionKey> it = selector.selectedKeys().iterator();
                while (it.hasNext()) {
                    SelectionKey k = it.next();
                    it.remove();
                    if (k == acceptKey) {
                        accept();
                        continue;
                    }
                    Handler h = (Handler) k.attachment();
                    if (h == null || !k.isValid()) continue;
                    try {
                        h.onReady(k);
                    } catch (IOException | RuntimeException e) {
                        h.close();
                    }
                }
                long t = now();
                if (t - lastTick >= TICK_MILLIS) {
                    lastTick = t;
                    if (acceptPausedUntil != 0 && t >= acceptPausedUntil) {
                        acceptPausedUntil = 0;
                        acceptKey.interestOps(SelectionKey.OP_ACCEPT);
                    }
                    for (Handler h : new ArrayList<>(handlers)) {
                        try {
                            h.onTimer(t);
                        } catch (RuntimeException e) {
                            h.close();
                        }
                    }
                }
            }
        } catch (IOException | RuntimeException e) {
            System.err.println("nuvani-tunnel: loop ended: " + e);
        } finally {
            for (Handler h : new ArrayList<>(handlers)) h.close();
            handlers.clear();
            handlerCount.set(0);
            closeReleased();
            try {
                server.close();
            } catch (IOException ignored) {
                // nothing left to release
            }
            try {
                selector.close();
            } catch (IOException ignored) {
                // nothing left to release
            }
            running = false;
        }
    }

    private void accept() {
        while (true) {
            SocketChannel ch;
            try {
                ch = server.accept();
            } catch (IOException e) {
                // Out of descriptors: the listener stays readable, so stop asking for a moment
                // rather than spin.
                acceptKey.interestOps(0);
                acceptPausedUntil = now() + ACCEPT_PAUSE_MILLIS;
                return;
            }
            if (ch == null) return;
            try {
                ch.configureBlocking(false);
                ch.setOption(StandardSocketOptions.TCP_NODELAY, true);
                new Handshake(this, ch);
            } catch (IOException e) {
                closeQuietly(ch);
            }
        }
    }

    /**
     * Cancels `key` and closes `ch` once the selector has let go of it (loop thread only). A
     * channel closed while still registered makes the JDK look up its linger setting and shut its
     * output down first, two more system calls per socket; after deregistration close is close.
     * A null key closes at once.
     */
    void release(SelectionKey key, Channel ch) {
        if (ch == null) return;
        if (key == null || !running) {
            closeQuietly(ch);
            return;
        }
        key.cancel();
        released.add(ch);
    }

    private void closeReleased() {
        for (Channel ch : released) closeQuietly(ch);
        released.clear();
    }

    /** A refusal's status byte is best effort: the peer may already be gone, and the flow closes anyway. */
    static void sendStatusQuietly(java.nio.channels.SocketChannel ch, int status) {
        try {
            ch.write(java.nio.ByteBuffer.wrap(new byte[] {(byte) status}));
        } catch (IOException ignored) {
            // closing is all that is left
        }
    }

    static void closeQuietly(java.io.Closeable c) {
        if (c == null) return;
        try {
            c.close();
        } catch (IOException ignored) {
            // closing is the last thing done with it
        }
    }
}

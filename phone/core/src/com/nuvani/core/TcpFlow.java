package com.nuvani.core;

import java.io.IOException;
import java.net.ConnectException;
import java.net.Inet4Address;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.NoRouteToHostException;
import java.net.SocketTimeoutException;
import java.net.StandardProtocolFamily;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.SocketChannel;

/**
 * A TCP flow: connects to the destination, answers the status byte and relays both ways. Raw
 * (kind 1) passes a half-close on as a socket shutdown; framed (kinds 4 and 5) carries the bytes
 * in frames and a half-close as an empty frame, because adb's forward turns a shutdown into a
 * close. Whatever the PC sends while the destination connects (kind 5 sends its first frames
 * right behind the request) is held in `up`, up to its size, and goes out once connected; a
 * failed connect drops it with the flow.
 */
final class TcpFlow extends TunnelFlow {
    private static final int RAW_BUFFER = 256 * 1024;

    private final boolean framed;
    private SocketChannel dest;
    private SelectionKey destKey;
    private boolean connecting = true;
    private long deadline;

    // PC to destination. `up` stays in fill mode; in framed mode it also holds frame headers.
    // Both buffers go back to the server's pool when the flow closes (and are null from then on).
    private ByteBuffer up;
    private int frameLeft;
    private boolean upEnded;    // the PC's end of stream has arrived
    private boolean upShut;     // ... and has been passed on to the destination

    // Destination to PC. `down` is in drain mode while `downHas` is set.
    private ByteBuffer down;
    private boolean downHas;
    private boolean downEnded;  // the destination's end of stream has arrived
    private boolean downEofQueued;
    private boolean downShut;   // ... and has been passed on to the PC

    // Whether a read of either side may find bytes: set when the selector says so, cleared by a
    // read that left room in its buffer (the socket had no more). Reading on the selector's word
    // only, not on every turn, saves a read that comes back empty on most turns.
    private boolean clientReadable;
    private boolean destReadable;

    /** `rest`: what the PC sent right behind the request, already read with it. */
    TcpFlow(TunnelServer srv, SocketChannel client, SelectionKey clientKey, Wire.OpenRequest req, boolean framed,
            ByteBuffer rest) {
        super(srv, client, clientKey);
        this.framed = framed;
        this.up = srv.buffers.take(framed ? 2 * (Wire.MAX_FRAME + 2) : RAW_BUFFER);
        this.down = srv.buffers.take(framed ? Wire.MAX_FRAME + 2 : RAW_BUFFER);
        up.put(rest);
        InetSocketAddress target = new InetSocketAddress(req.address, req.port);
        if (UdpFlow.isPcDns(req)) {
            // DNS over TCP to the PC's DNS address (a resolver retrying a truncated answer) goes
            // to the phone's own DNS server, as the UDP queries do.
            java.util.List<InetSocketAddress> servers = srv.cfg.dnsServers.get();
            if (servers == null || servers.isEmpty()) {
                fail(Wire.STATUS_UNREACHABLE);
                return;
            }
            target = servers.get(0);
        }
        try {
            // Early bytes are read (not sent) while connecting; raw flows read nothing further
            // before the status, so that a refusal leaves what the PC sent after the request unread.
            clientKey.interestOps(framed ? SelectionKey.OP_READ : 0);
            dest = openFor(target.getAddress(), srv.cfg.bindAddress);
            dest.configureBlocking(false);
            dest.setOption(StandardSocketOptions.TCP_NODELAY, true);
            int rcv = srv.receiveBuffer();
            if (rcv > 0) dest.setOption(StandardSocketOptions.SO_RCVBUF, rcv);
            if (srv.cfg.bindAddress != null) dest.bind(new InetSocketAddress(srv.cfg.bindAddress, 0));
            boolean done = dest.connect(target);
            destKey = dest.register(srv.selector(), done ? 0 : SelectionKey.OP_CONNECT, this);
            deadline = TunnelServer.now() + srv.cfg.connectTimeoutMillis;
            if (done) connected();
        } catch (IOException | RuntimeException e) {
            fail(statusFor(e));
        }
    }

    private static volatile boolean familyOpenWorks = true;

    /**
     * A socket of the destination's own family: the default one is dual-stack, which costs an
     * IPV6_V6ONLY call per flow and IPv4-mapped addresses in every call after. A platform without
     * open(ProtocolFamily) (older Android releases) keeps the default.
     */
    static SocketChannel openFor(InetAddress to, InetAddress bind) throws IOException {
        if (familyOpenWorks && to instanceof Inet4Address && (bind == null || bind instanceof Inet4Address)) {
            try {
                return SocketChannel.open(StandardProtocolFamily.INET);
            } catch (UnsupportedOperationException | NoSuchMethodError e) {
                familyOpenWorks = false;
            }
        }
        return SocketChannel.open();
    }

    /** The status byte for a failed connect, from the kind of failure the system reported. */
    static int statusFor(Exception e) {
        String m = String.valueOf(e.getMessage()).toLowerCase();
        if (e instanceof SocketTimeoutException || m.contains("timed out")) return Wire.STATUS_TIMEOUT;
        if (e instanceof NoRouteToHostException || m.contains("unreachable") || m.contains("no route"))
            return Wire.STATUS_UNREACHABLE;
        if (e instanceof ConnectException && m.contains("refused")) return Wire.STATUS_REFUSED;
        return Wire.STATUS_CONNECT_FAILED;
    }

    private void connected() {
        connecting = false;
        deadline = 0;
        down.clear();
        down.put((byte) Wire.STATUS_OK).flip();
        downHas = true;
        pump();
    }

    private void fail(int status) {
        TunnelServer.sendStatusQuietly(client, status);
        close();
    }

    @Override
    public void onReady(SelectionKey k) throws IOException {
        if (closed) return;
        if (k.isReadable()) {
            if (k == clientKey) clientReadable = true;
            else destReadable = true;
        }
        if (connecting) {
            if (k == clientKey) {
                holdEarly();
                return;
            }
            if (k != destKey || !k.isConnectable()) return;
            try {
                if (!dest.finishConnect()) return;
            } catch (IOException e) {
                fail(statusFor(e));
                return;
            }
            connected();
            return;
        }
        pump();
    }

    /** Reads what the PC sent ahead of the status into `up`, to go out once connected. */
    private void holdEarly() throws IOException {
        if (up.hasRemaining() && clientReadable) {
            if (client.read(up) < 0) {
                close();  // the PC gave up on the flow before it was even connected
                return;
            }
            if (up.hasRemaining()) clientReadable = false;
        }
        if (!up.hasRemaining()) clientKey.interestOps(0);
    }

    private void pump() {
        try {
            pumpUp();
            if (closed) return;
            pumpDown();
            if (closed) return;
            if (upShut && downShut) {
                close();
                return;
            }
            int ci = 0;
            int di = 0;
            if (!upEnded && up.hasRemaining()) ci |= SelectionKey.OP_READ;
            if (upPending()) di |= SelectionKey.OP_WRITE;
            if (!downEnded && !downHas) di |= SelectionKey.OP_READ;
            if (downHas) ci |= SelectionKey.OP_WRITE;
            clientKey.interestOps(ci);
            destKey.interestOps(di);
        } catch (IOException | RuntimeException e) {
            close();
        }
    }

    private boolean upPending() {
        if (!framed) return up.position() > 0;
        return frameLeft > 0 && up.position() > 0;
    }

    private void pumpUp() throws IOException {
        if (!upEnded && up.hasRemaining() && clientReadable) {
            int n = client.read(up);
            if (n < 0) {
                if (framed) {
                    // Closing the connection ends the flow; before both ends of stream it aborts it.
                    close();
                    return;
                }
                upEnded = true;
            } else if (up.hasRemaining()) {
                clientReadable = false;
            }
        }
        up.flip();
        try {
            while (up.hasRemaining()) {
                if (!framed) {
                    dest.write(up);
                    break;
                }
                if (frameLeft == 0) {
                    if (upEnded || up.remaining() < 2) break;
                    int len = up.getShort() & 0xffff;
                    if (len == 0) {
                        upEnded = true;
                        up.position(up.limit());  // nothing may follow the end of stream
                        break;
                    }
                    frameLeft = len;
                }
                int n = Math.min(frameLeft, up.remaining());
                int lim = up.limit();
                up.limit(up.position() + n);
                int w = dest.write(up);
                up.limit(lim);
                frameLeft -= w;
                if (w < n) break;
            }
        } finally {
            up.compact();
        }
        if (upEnded && !upShut && !upPending()) {
            dest.shutdownOutput();
            upShut = true;
        }
    }

    private void pumpDown() throws IOException {
        if (!downHas && !downEnded && destReadable) {
            down.clear();
            if (framed) down.position(2);
            int n = dest.read(down);
            if (n >= 0 && down.hasRemaining()) destReadable = false;
            if (n < 0) {
                downEnded = true;
                if (framed) {
                    down.clear();
                    down.putShort((short) 0).flip();
                    downHas = true;
                    downEofQueued = true;
                }
            } else if (n > 0) {
                if (framed) down.putShort(0, (short) n);
                down.flip();
                downHas = true;
            }
        }
        if (downHas) {
            client.write(down);
            if (!down.hasRemaining()) {
                downHas = false;
                if (downEofQueued) downShut = true;
            }
        }
        if (!framed && downEnded && !downHas && !downShut) {
            client.shutdownOutput();
            downShut = true;
        }
    }

    @Override
    public void onTimer(long now) {
        if (connecting && deadline != 0 && now >= deadline) fail(Wire.STATUS_TIMEOUT);
    }

    @Override
    void closeFar() {
        srv.release(destKey, dest);
        srv.buffers.give(up);
        srv.buffers.give(down);
        up = null;
        down = null;
    }
}

package com.nuvani.core;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.StandardProtocolFamily;
import java.nio.ByteBuffer;
import java.nio.channels.DatagramChannel;
import java.nio.channels.SelectionKey;
import java.nio.channels.SocketChannel;
import java.util.List;

/**
 * A UDP association: datagrams framed with a 2-byte length on the tunnel side. Datagrams to the
 * PC's DNS address are queries of the PC, forwarded unchanged to the phone's own DNS servers so
 * that every record type resolves on the phone's network.
 */
final class UdpFlow extends TunnelFlow {
    /** The DNS server address the PC's adapter announces. */
    static final byte[] PC_DNS_ADDRESS = {(byte) 198, 18, 0, 53};
    static final int DNS_PORT = 53;

    /** Whether a request names the PC's DNS address, which stands for the phone's own servers. */
    static boolean isPcDns(Wire.OpenRequest req) {
        return req.port == DNS_PORT && java.util.Arrays.equals(req.address.getAddress(), PC_DNS_ADDRESS);
    }

    private DatagramChannel udp;
    private SelectionKey udpKey;
    private boolean dns;
    private InetSocketAddress target;
    private long idleMillis;
    private long lastActive;

    // From the server's pool, and back to it when the flow closes (null from then on).
    private ByteBuffer up;
    private ByteBuffer down;
    private boolean downHas;
    // Set when the selector reports the side readable, cleared when a read finds nothing left:
    // a read only on the selector's word saves one that comes back empty on most turns.
    private boolean clientReadable;
    private boolean udpReadable;

    /** `rest`: the frames the PC sent right behind the request, already read with it. */
    UdpFlow(TunnelServer srv, SocketChannel client, SelectionKey clientKey, Wire.OpenRequest req, ByteBuffer rest) {
        super(srv, client, clientKey);
        this.up = srv.buffers.take(2 * (Wire.MAX_FRAME + 2));
        this.down = srv.buffers.take(Wire.MAX_FRAME + 2);
        up.put(rest);
        lastActive = TunnelServer.now();
        InetSocketAddress target = new InetSocketAddress(req.address, req.port);
        dns = isPcDns(req);
        idleMillis = dns ? srv.cfg.dnsIdleMillis : srv.cfg.udpIdleMillis;
        try {
            if (dns) {
                List<InetSocketAddress> dnsServers = srv.cfg.dnsServers.get();
                if (dnsServers == null || dnsServers.isEmpty()) {
                    fail(Wire.STATUS_UNREACHABLE);
                    return;
                }
                target = dnsServers.get(0);
            }
            openUdp(target);
            down.put((byte) Wire.STATUS_OK).flip();
            downHas = true;
            pump();
        } catch (IOException | RuntimeException e) {
            fail(TcpFlow.statusFor(e));
        }
    }

    /**
     * The socket stays unconnected: a connected DatagramChannel silently skips empty datagrams,
     * which are valid UDP. Replies are taken from the destination only, as a connected socket would.
     */
    private void openUdp(InetSocketAddress target) throws IOException {
        InetAddress a = target.getAddress();
        udp = DatagramChannel.open(a.getAddress().length == 4 ? StandardProtocolFamily.INET : StandardProtocolFamily.INET6);
        udp.configureBlocking(false);
        InetAddress bind = srv.cfg.bindAddress;
        if (bind != null && bind.getAddress().length == a.getAddress().length) udp.bind(new InetSocketAddress(bind, 0));
        else udp.bind(null);
        // A connect checks the route, so an unreachable destination gets its status byte now.
        udp.connect(target);
        udp.disconnect();
        this.target = target;
        udpKey = udp.register(srv.selector(), 0, this);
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
            else udpReadable = true;
        }
        pump();
    }

    private void pump() {
        try {
            pumpUp();
            if (closed) return;
            pumpDown();
            if (closed) return;
            clientKey.interestOps((up.hasRemaining() ? SelectionKey.OP_READ : 0) | (downHas ? SelectionKey.OP_WRITE : 0));
            udpKey.interestOps(downHas ? 0 : SelectionKey.OP_READ);
        } catch (IOException | RuntimeException e) {
            close();
        }
    }

    private void pumpUp() throws IOException {
        if (up.hasRemaining() && clientReadable) {
            int n = client.read(up);
            if (n < 0) {
                close();
                return;
            }
            if (n > 0) lastActive = TunnelServer.now();
            if (up.hasRemaining()) clientReadable = false;
        }
        up.flip();
        for (ByteBuffer datagram; (datagram = Wire.nextFrame(up)) != null; ) send(datagram);
        up.compact();
    }

    /** A datagram the socket cannot take right now is dropped, as UDP would. */
    private void send(ByteBuffer payload) {
        try {
            udp.send(payload, target);
        } catch (IOException e) {
            // a datagram the network refuses is lost, the association lives on
        }
    }

    private void pumpDown() throws IOException {
        if (!downHas && udpReadable) {
            // receive, not read: only it tells an empty datagram from no datagram.
            for (int i = 0; i < 64; i++) {
                down.clear();
                down.position(2);
                java.net.SocketAddress from = udp.receive(down);
                if (from == null) {
                    udpReadable = false;
                    break;
                }
                if (!target.equals(from)) continue;  // not from the destination: dropped
                down.putShort(0, (short) (down.position() - 2));
                down.flip();
                downHas = true;
                lastActive = TunnelServer.now();
                break;
            }
        }
        if (downHas) {
            client.write(down);
            if (!down.hasRemaining()) downHas = false;
        }
    }

    @Override
    public void onTimer(long now) {
        if (now - lastActive >= idleMillis) close();
    }

    @Override
    void closeFar() {
        srv.release(udpKey, udp);
        srv.buffers.give(up);
        srv.buffers.give(down);
        up = null;
        down = null;
    }
}

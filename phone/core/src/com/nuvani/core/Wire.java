package com.nuvani.core;

import java.net.InetAddress;
import java.net.UnknownHostException;
import java.nio.ByteBuffer;

/** The tunnel's open request and status byte: pure parsing, no I/O. */
public final class Wire {
    private Wire() {}

    public static final byte MAGIC_0 = 'N';
    public static final byte MAGIC_1 = 'V';
    public static final int VERSION = 1;

    public static final int KIND_TCP = 1;
    public static final int KIND_UDP = 2;
    public static final int KIND_CONTROL = 3;
    /** TCP whose bytes travel in frames, so that a half-close survives adb's forward. */
    public static final int KIND_TCP_FRAMED = 4;
    /**
     * Framed TCP whose first frames follow the request at once, before the status byte: they are
     * held while the destination connects and dropped if it fails.
     */
    public static final int KIND_TCP_EARLY = 5;
    /** ICMP echo requests to the given address (port 0), framed as identifier, sequence, payload. */
    public static final int KIND_ECHO = 6;

    public static final int STATUS_OK = 0;
    public static final int STATUS_AUTH_FAILED = 1;
    public static final int STATUS_CONNECT_FAILED = 2;
    public static final int STATUS_REFUSED = 3;
    public static final int STATUS_TIMEOUT = 4;
    public static final int STATUS_UNREACHABLE = 5;
    public static final int STATUS_BAD_REQUEST = 6;

    public static final int TOKEN_LEN = 16;
    public static final int HEAD_LEN = 4 + TOKEN_LEN;   // magic, version, kind, token
    public static final int MAX_REQUEST_LEN = HEAD_LEN + 1 + 16 + 2;
    public static final int MAX_FRAME = 65535;

    /** One decoded open request. `address` is null for the control kind. */
    public static final class OpenRequest {
        public int kind;
        public byte[] token = new byte[TOKEN_LEN];
        public int family;
        public InetAddress address;
        public int port;
    }

    /**
     * How many bytes the request in `buf` (positions 0..limit) needs in all, judged from what has
     * arrived so far; or -1 when what arrived already makes it a bad request. Reading exactly this
     * many bytes keeps the flow's first bytes in the socket for the relay.
     */
    public static int needed(ByteBuffer buf) {
        int have = buf.limit();
        if (have < 4) return 4;
        if (buf.get(0) != MAGIC_0 || buf.get(1) != MAGIC_1 || (buf.get(2) & 0xff) != VERSION) return -1;
        int kind = buf.get(3) & 0xff;
        if (kind == KIND_CONTROL) return HEAD_LEN;
        if (kind != KIND_TCP && kind != KIND_UDP && kind != KIND_TCP_FRAMED && kind != KIND_TCP_EARLY && kind != KIND_ECHO)
            return -1;
        if (have < HEAD_LEN + 1) return HEAD_LEN + 1;
        int family = buf.get(HEAD_LEN) & 0xff;
        if (family == 4) return HEAD_LEN + 1 + 4 + 2;
        if (family == 6) return HEAD_LEN + 1 + 16 + 2;
        return -1;
    }

    /** Decodes a complete request (as `needed` measured it); null when it is malformed. */
    public static OpenRequest parse(ByteBuffer buf) {
        int n = needed(buf);
        if (n < 0 || buf.limit() < n) return null;
        OpenRequest r = new OpenRequest();
        r.kind = buf.get(3) & 0xff;
        for (int i = 0; i < TOKEN_LEN; i++) r.token[i] = buf.get(4 + i);
        if (r.kind == KIND_CONTROL) return r;
        r.family = buf.get(HEAD_LEN) & 0xff;
        byte[] a = new byte[r.family == 4 ? 4 : 16];
        for (int i = 0; i < a.length; i++) a[i] = buf.get(HEAD_LEN + 1 + i);
        int p = HEAD_LEN + 1 + a.length;
        r.port = ((buf.get(p) & 0xff) << 8) | (buf.get(p + 1) & 0xff);
        try {
            r.address = InetAddress.getByAddress(a);
        } catch (UnknownHostException e) {
            return null;  // cannot happen for 4 or 16 bytes
        }
        return r;
    }

    /** Builds a request; used by tests and tools that play the PC's part. */
    public static byte[] encode(int kind, byte[] token, InetAddress address, int port) {
        byte[] a = address == null ? new byte[0] : address.getAddress();
        ByteBuffer b = ByteBuffer.allocate(HEAD_LEN + (address == null ? 0 : 1 + a.length + 2));
        b.put(MAGIC_0).put(MAGIC_1).put((byte) VERSION).put((byte) kind).put(token);
        if (address != null) {
            b.put((byte) (a.length == 4 ? 4 : 6)).put(a).putShort((short) port);
        }
        return b.array();
    }

    /**
     * The payload of the next whole frame in `buf` (read mode), as a view of it, with `buf` moved
     * past the frame; null, and `buf` untouched, while the frame is not all there.
     */
    public static ByteBuffer nextFrame(ByteBuffer buf) {
        if (buf.remaining() < 2) return null;
        int len = buf.getShort(buf.position()) & 0xffff;
        if (buf.remaining() < 2 + len) return null;
        // duplicate, not slice(index, length): the app runs on Android releases without the latter.
        ByteBuffer payload = buf.duplicate();
        payload.position(buf.position() + 2);
        payload.limit(buf.position() + 2 + len);
        buf.position(buf.position() + 2 + len);
        return payload;
    }

    public static byte[] parseHexToken(String hex) {
        if (hex == null || hex.length() != 2 * TOKEN_LEN) return null;
        byte[] t = new byte[TOKEN_LEN];
        for (int i = 0; i < TOKEN_LEN; i++) {
            int hi = Character.digit(hex.charAt(2 * i), 16);
            int lo = Character.digit(hex.charAt(2 * i + 1), 16);
            if (hi < 0 || lo < 0) return null;
            t[i] = (byte) ((hi << 4) | lo);
        }
        return t;
    }
}

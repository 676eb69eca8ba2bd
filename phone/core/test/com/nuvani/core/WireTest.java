package com.nuvani.core;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.net.InetAddress;
import java.nio.ByteBuffer;
import org.junit.jupiter.api.Test;

class WireTest {
    static final byte[] TOKEN = new byte[16];
    static {
        for (int i = 0; i < 16; i++) TOKEN[i] = (byte) (0xa0 + i);
    }

    @Test
    void requestsForEachFamilyAndTheControlKind() throws Exception {
        byte[] v4 = Wire.encode(Wire.KIND_TCP, TOKEN, InetAddress.getByName("192.0.2.1"), 443);
        assertEquals(27, v4.length);
        assertArrayEquals(new byte[] {'N', 'V', 1, 1}, java.util.Arrays.copyOf(v4, 4));
        assertArrayEquals(new byte[] {4, (byte) 0xc0, 0, 2, 1, 1, (byte) 0xbb}, java.util.Arrays.copyOfRange(v4, 20, 27));

        Wire.OpenRequest r = Wire.parse(ByteBuffer.wrap(v4));
        assertEquals(Wire.KIND_TCP, r.kind);
        assertEquals(4, r.family);
        assertEquals(InetAddress.getByName("192.0.2.1"), r.address);
        assertEquals(443, r.port);
        assertArrayEquals(TOKEN, r.token);

        byte[] v6 = Wire.encode(Wire.KIND_UDP, TOKEN, InetAddress.getByName("2001:db8::53"), 53);
        assertEquals(39, v6.length);
        Wire.OpenRequest r6 = Wire.parse(ByteBuffer.wrap(v6));
        assertEquals(6, r6.family);
        assertEquals(InetAddress.getByName("2001:db8::53"), r6.address);
        assertEquals(53, r6.port);

        byte[] ctl = Wire.encode(Wire.KIND_CONTROL, TOKEN, null, 0);
        assertEquals(20, ctl.length);
        assertEquals(Wire.KIND_CONTROL, Wire.parse(ByteBuffer.wrap(ctl)).kind);
    }

    @Test
    void neededGrowsWithWhatArrivedAndSpotsBadRequestsEarly() throws Exception {
        byte[] v6 = Wire.encode(Wire.KIND_TCP_FRAMED, TOKEN, InetAddress.getByName("::1"), 80);
        int[][] cases = {{0, 4}, {3, 4}, {4, 21}, {20, 21}, {21, 39}, {38, 39}};
        for (int[] c : cases) {
            assertEquals(c[1], Wire.needed(ByteBuffer.wrap(v6, 0, c[0]).slice()), "after " + c[0] + " bytes");
            if (c[0] < v6.length) assertNull(Wire.parse(ByteBuffer.wrap(v6, 0, c[0]).slice()));
        }
        byte[][] bad = {
            {'X', 'V', 1, 1}, {'N', 'V', 2, 1}, {'N', 'V', 1, 0}, {'N', 'V', 1, 9},
            withFamily(v6, 5), withFamily(v6, 0),
        };
        for (byte[] b : bad) assertEquals(-1, Wire.needed(ByteBuffer.wrap(b)), java.util.Arrays.toString(b));
    }

    private static byte[] withFamily(byte[] req, int family) {
        byte[] b = java.util.Arrays.copyOf(req, 21);
        b[20] = (byte) family;
        return b;
    }

    @Test
    void hexTokens() {
        assertArrayEquals(TOKEN, Wire.parseHexToken("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"));
        assertNull(Wire.parseHexToken("a0a1"));
        assertNull(Wire.parseHexToken("zza1a2a3a4a5a6a7a8a9aaabacadaeaf"));
        assertNull(Wire.parseHexToken(null));
    }
}

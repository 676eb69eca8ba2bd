package com.nuvani.sim;

import java.io.DataInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/** One message of the ADB transport: a 24-byte little-endian header and its payload. */
final class AdbMessage {
    static final int CNXN = 0x4e584e43;
    static final int AUTH = 0x48545541;
    static final int OPEN = 0x4e45504f;
    static final int OKAY = 0x59414b4f;
    static final int CLSE = 0x45534c43;
    static final int WRTE = 0x45545257;
    static final int STLS = 0x534c5453;

    static final int AUTH_TOKEN = 1;
    static final int AUTH_SIGNATURE = 2;
    static final int AUTH_RSAPUBLICKEY = 3;

    static final int HEADER = 24;

    final int command;
    final int arg0;
    final int arg1;
    final byte[] data;

    AdbMessage(int command, int arg0, int arg1, byte[] data) {
        this.command = command;
        this.arg0 = arg0;
        this.arg1 = arg1;
        this.data = data == null ? new byte[0] : data;
    }

    /** Reads one message; a header whose magic does not match, or an oversized payload, is an error. */
    static AdbMessage read(DataInputStream in, int maxData) throws IOException {
        byte[] h = new byte[HEADER];
        in.readFully(h);
        ByteBuffer b = ByteBuffer.wrap(h).order(ByteOrder.LITTLE_ENDIAN);
        int cmd = b.getInt();
        int a0 = b.getInt();
        int a1 = b.getInt();
        int len = b.getInt();
        b.getInt();  // checksum: not checked from version 0x01000001 on
        int magic = b.getInt();
        if (magic != ~cmd) throw new IOException("bad adb message magic");
        if (len < 0 || len > maxData) throw new IOException("adb payload of " + len + " bytes exceeds " + maxData);
        byte[] data = new byte[len];
        in.readFully(data);
        return new AdbMessage(cmd, a0, a1, data);
    }

    void write(OutputStream out) throws IOException {
        ByteBuffer b = ByteBuffer.allocate(HEADER).order(ByteOrder.LITTLE_ENDIAN);
        int sum = 0;
        // Older hosts still check the byte sum; newer ones ignore it, so it is always sent.
        for (byte x : data) sum += x & 0xff;
        b.putInt(command).putInt(arg0).putInt(arg1).putInt(data.length).putInt(sum).putInt(~command);
        out.write(b.array());
        out.write(data);
    }

    static String name(int cmd) {
        byte[] n = ByteBuffer.allocate(4).order(ByteOrder.LITTLE_ENDIAN).putInt(cmd).array();
        return new String(n, java.nio.charset.StandardCharsets.ISO_8859_1);
    }

}

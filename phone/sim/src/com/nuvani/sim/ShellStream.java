package com.nuvani.sim;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;

/**
 * "shell[,options]:COMMAND". With the v2 option the output travels in shell-protocol packets
 * (id, 4-byte little-endian length, data) so stdout, stderr and the exit status stay apart;
 * without it the output is raw and the status is lost, as with old adbd.
 */
final class ShellStream extends AdbStream {
    static final int ID_STDOUT = 1;
    static final int ID_STDERR = 2;
    static final int ID_EXIT = 3;

    private final boolean v2;
    private final String command;

    private ShellStream(AdbTransport t, int localId, int remoteId, boolean v2, String command) {
        super(t, localId, remoteId);
        this.v2 = v2;
        this.command = command;
    }

    static AdbStream open(AdbTransport t, int localId, int remoteId, String service) {
        int colon = service.indexOf(':');
        if (colon < 0) return null;
        String opts = service.substring("shell".length(), colon);
        if (!opts.isEmpty() && !opts.startsWith(",")) return null;
        boolean v2 = false;
        for (String o : opts.split(",")) if (o.equals("v2")) v2 = true;
        String command = service.substring(colon + 1);
        java.util.List<DeviceShell.Tok> toks = DeviceShell.tokenize(command, new StringBuilder());
        if (ProcessStream.runsPushedFile(toks)) return ProcessStream.open(t, localId, remoteId, toks, v2);
        return new ShellStream(t, localId, remoteId, v2, command);
    }

    /** One shell-protocol packet. */
    static byte[] packet(int id, byte[] data) {
        ByteBuffer b = ByteBuffer.allocate(5 + data.length).order(ByteOrder.LITTLE_ENDIAN);
        b.put((byte) id).putInt(data.length).put(data);
        return b.array();
    }

    @Override
    void begin() {
        thread(this::runCommand, "adbd-shell").start();
    }

    private void runCommand() {
        DeviceShell.Outcome o = t.adbd().shell.run(command);
        byte[] out = o.out.toString().getBytes(StandardCharsets.UTF_8);
        byte[] err = o.err.toString().getBytes(StandardCharsets.UTF_8);
        try {
            ByteArrayOutputStream all = new ByteArrayOutputStream();
            if (v2) {
                if (out.length > 0) all.write(packet(ID_STDOUT, out));
                if (err.length > 0) all.write(packet(ID_STDERR, err));
                all.write(packet(ID_EXIT, new byte[] {(byte) o.exit}));
            } else {
                all.write(out);
                all.write(err);
            }
            byte[] b = all.toByteArray();
            write(b, 0, b.length);
        } catch (IOException e) {
            // the host left before reading it
        }
        finish();
    }

    @Override
    void onWrite(byte[] data) {
        ack();  // stdin and window-size packets: no command here reads them
    }

    @Override
    void released() {}
}

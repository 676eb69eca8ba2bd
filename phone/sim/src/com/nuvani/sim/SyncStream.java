package com.nuvani.sim;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileTime;

/**
 * "sync:", adbd's file service: requests of a 4-byte id and a little-endian length, answered
 * the same way. STAT, STA2/LST2, LIST, SEND ("path,mode", DATA pieces, DONE with the mtime),
 * RECV and QUIT, on the phone's /data/local/tmp.
 */
final class SyncStream extends AdbStream {
    /** The largest DATA piece adb sends or takes. */
    static final int DATA_MAX = 64 * 1024;

    private final HostInput in = new HostInput(this);

    private SyncStream(AdbTransport t, int localId, int remoteId) {
        super(t, localId, remoteId);
    }

    static SyncStream open(AdbTransport t, int localId, int remoteId) {
        return new SyncStream(t, localId, remoteId);
    }

    @Override
    void begin() {
        thread(this::serve, "adbd-sync").start();
    }

    @Override
    void onWrite(byte[] data) {
        if (!in.offer(data)) finish();
    }

    @Override
    void released() { in.end(); }

    private PhoneFiles files() { return t.adbd().files; }

    private void serve() {
        try {
            while (!closed) {
                byte[] h = in.readExactly(8);
                ByteBuffer b = ByteBuffer.wrap(h).order(ByteOrder.LITTLE_ENDIAN);
                String id = new String(h, 0, 4, StandardCharsets.ISO_8859_1);
                b.position(4);
                int len = b.getInt();
                if (id.equals("QUIT")) break;
                if (len < 0 || len > PhoneFiles.MAX_PATH) {
                    fail("path too long");
                    break;
                }
                String path = new String(in.readExactly(len), StandardCharsets.UTF_8);
                boolean go = switch (id) {
                    case "STAT" -> stat(path);
                    case "STA2", "LST2" -> stat2(id, path);
                    case "LIST" -> list(path);
                    case "SEND" -> send(path);
                    case "RECV" -> recv(path);
                    default -> {
                        fail("unknown sync request " + AdbMessage.name(b.getInt(0)));
                        yield false;
                    }
                };
                if (!go) break;
            }
        } catch (IOException e) {
            // the host left, or the cable was pulled
        }
        finish();
    }

    private void reply(byte[] b) throws IOException { write(b, 0, b.length); }

    private static ByteBuffer le(int n) { return ByteBuffer.allocate(n).order(ByteOrder.LITTLE_ENDIAN); }

    private static byte[] idLen(String id, int len) {
        return le(8).put(id.getBytes(StandardCharsets.ISO_8859_1)).putInt(len).array();
    }

    private void fail(String why) throws IOException {
        byte[] m = why.getBytes(StandardCharsets.UTF_8);
        ByteArrayOutputStream o = new ByteArrayOutputStream();
        o.write(idLen("FAIL", m.length));
        o.write(m);
        reply(o.toByteArray());
    }

    /** mode, size, mtime of a phone path; null when it does not exist for the shell user. */
    private long[] lookUp(String path) throws IOException {
        if (PhoneFiles.isTmp(path)) return new long[] {PhoneFiles.TMP_MODE, 4096, Files.getLastModifiedTime(files().dir).toMillis() / 1000};
        Path p = files().resolve(path);
        if (p == null || !Files.isRegularFile(p)) return null;
        return new long[] {PhoneFiles.modeOf(p), Files.size(p), Files.getLastModifiedTime(p).toMillis() / 1000};
    }

    private boolean stat(String path) throws IOException {
        long[] s = lookUp(path);
        ByteBuffer b = le(16).put("STAT".getBytes(StandardCharsets.ISO_8859_1));
        // An absent file is all zeros, which is how adb tells it apart.
        if (s != null) b.putInt((int) s[0]).putInt((int) s[1]).putInt((int) s[2]);
        reply(b.array());
        return true;
    }

    private boolean stat2(String id, String path) throws IOException {
        long[] s = lookUp(path);
        ByteBuffer b = le(72).put(id.getBytes(StandardCharsets.ISO_8859_1));
        if (s == null) {
            b.putInt(2);  // ENOENT
        } else {
            b.putInt(0).putLong(0xfd00).putLong(path.hashCode() & 0xffffffffL).putInt((int) s[0]).putInt(1)
                    .putInt(2000).putInt(2000).putLong(s[1]).putLong(s[2]).putLong(s[2]).putLong(s[2]);
        }
        reply(b.array());
        return true;
    }

    private boolean list(String path) throws IOException {
        ByteArrayOutputStream o = new ByteArrayOutputStream();
        if (PhoneFiles.isTmp(path)) {
            try (DirectoryStream<Path> d = Files.newDirectoryStream(files().dir)) {
                for (Path p : d) {
                    if (!Files.isRegularFile(p)) continue;
                    byte[] name = p.getFileName().toString().getBytes(StandardCharsets.UTF_8);
                    o.write(le(20).put("DENT".getBytes(StandardCharsets.ISO_8859_1)).putInt(PhoneFiles.modeOf(p))
                            .putInt((int) Files.size(p)).putInt((int) (Files.getLastModifiedTime(p).toMillis() / 1000))
                            .putInt(name.length).array());
                    o.write(name);
                }
            }
        }
        o.write(le(20).put("DONE".getBytes(StandardCharsets.ISO_8859_1)).array());
        reply(o.toByteArray());
        return true;
    }

    /**
     * Receives one file. It is written in place, as adbd does; a transfer cut by a cable pull
     * leaves the part that arrived, as an adbd killed with its transport would, and the host
     * must not take that for the whole file.
     */
    private boolean send(String spec) throws IOException {
        int comma = spec.lastIndexOf(',');
        String path = comma < 0 ? spec : spec.substring(0, comma);
        int mode = 0644;
        if (comma >= 0) {
            try {
                mode = Integer.parseInt(spec.substring(comma + 1));
            } catch (NumberFormatException e) {
                mode = -1;
            }
        }
        Path p = files().resolve(path);
        String refused = null;
        if (mode < 0 || (mode & 0170000) == 0120000) refused = "bad mode in " + spec;
        else if (p == null) refused = "couldn't create file: Permission denied";
        OutputStream out = null;
        if (refused == null) {
            Files.deleteIfExists(p);
            out = Files.newOutputStream(p, StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE);
        }
        try {
            while (true) {
                byte[] h = in.readExactly(8);
                ByteBuffer b = ByteBuffer.wrap(h).order(ByteOrder.LITTLE_ENDIAN);
                String id = new String(h, 0, 4, StandardCharsets.ISO_8859_1);
                b.position(4);
                int len = b.getInt();
                if (id.equals("DONE")) {
                    if (out != null) {
                        out.close();
                        out = null;
                        PhoneFiles.setMode(p, mode);
                        Files.setLastModifiedTime(p, FileTime.fromMillis((len & 0xffffffffL) * 1000));
                    }
                    if (refused != null) {
                        fail(refused);
                        return false;
                    }
                    reply(idLen("OKAY", 0));
                    return true;
                }
                if (!id.equals("DATA") || len < 0 || len > DATA_MAX) {
                    fail(id.equals("DATA") ? "data piece of " + len + " bytes exceeds " + DATA_MAX : "expected DATA or DONE, got " + id);
                    return false;
                }
                byte[] data = in.readExactly(len);
                if (out != null && !writeOrCut(out, data)) return false;
            }
        } finally {
            if (out != null) out.close();
        }
    }

    /** Writes one piece; false once the "push cut" knob pulled the cable inside it. */
    private boolean writeOrCut(OutputStream out, byte[] data) throws IOException {
        SimPhone phone = t.adbd().phone;
        long cut = phone.takePushCut(data.length);
        if (cut < 0) {
            out.write(data);
            return true;
        }
        out.write(data, 0, (int) cut);
        out.flush();
        t.adbd().log("push cut after its bytes of this piece: " + cut);
        // Not on this thread: the pull closes this transport, whose reader this thread is not.
        Thread th = new Thread(t.adbd()::pull, "adbd-push-cut");
        th.setDaemon(true);
        th.start();
        return false;
    }

    private boolean recv(String path) throws IOException {
        Path p = files().resolve(path);
        if (p == null || !Files.isRegularFile(p)) {
            fail("open failed: No such file or directory");
            return false;
        }
        try (InputStream f = Files.newInputStream(p)) {
            byte[] buf = new byte[DATA_MAX];
            int n;
            while ((n = f.readNBytes(buf, 0, buf.length)) > 0) {
                byte[] piece = new byte[8 + n];
                System.arraycopy(idLen("DATA", n), 0, piece, 0, 8);
                System.arraycopy(buf, 0, piece, 8, n);
                reply(piece);
            }
        } catch (NoSuchFileException e) {
            fail("open failed: No such file or directory");
            return false;
        }
        reply(idLen("DONE", 0));
        return true;
    }
}

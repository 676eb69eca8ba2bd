package com.nuvani.sim;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermission;
import java.util.EnumSet;
import java.util.Set;

/**
 * The part of the phone's file system that adb's shell user may write: /data/local/tmp, kept in
 * a folder of the simulator's. Every other path reads as absent or not writable, as it does for
 * uid 2000 on a phone.
 */
final class PhoneFiles {
    static final String TMP = "/data/local/tmp";
    /** The longest path adbd's sync service takes. */
    static final int MAX_PATH = 1024;

    final Path dir;

    PhoneFiles(Path dir) { this.dir = dir; }

    /** A folder of its own under the system's temporary folder, removed when the JVM ends. */
    static PhoneFiles temporary() throws IOException {
        Path d = Files.createTempDirectory("nuvani-phone-tmp");
        d.toFile().deleteOnExit();
        return new PhoneFiles(d);
    }

    /**
     * The simulator's file for a phone path directly inside /data/local/tmp; null for any other
     * path, for "..", and for names with a slash (no sub-folders are kept).
     */
    Path resolve(String phonePath) {
        if (phonePath == null || phonePath.length() > MAX_PATH || phonePath.indexOf('\0') >= 0) return null;
        if (!phonePath.startsWith(TMP + "/")) return null;
        String name = phonePath.substring(TMP.length() + 1);
        if (name.isEmpty() || name.contains("/") || name.equals(".") || name.equals("..")) return null;
        return dir.resolve(name);
    }

    static boolean isTmp(String phonePath) {
        return phonePath.equals(TMP) || phonePath.equals(TMP + "/");
    }

    /** The permission bits of a sync SEND's mode on the simulator's file. */
    static void setMode(Path p, int mode) throws IOException {
        Set<PosixFilePermission> s = EnumSet.noneOf(PosixFilePermission.class);
        PosixFilePermission[] order = {
            PosixFilePermission.OTHERS_EXECUTE, PosixFilePermission.OTHERS_WRITE, PosixFilePermission.OTHERS_READ,
            PosixFilePermission.GROUP_EXECUTE, PosixFilePermission.GROUP_WRITE, PosixFilePermission.GROUP_READ,
            PosixFilePermission.OWNER_EXECUTE, PosixFilePermission.OWNER_WRITE, PosixFilePermission.OWNER_READ,
        };
        for (int i = 0; i < order.length; i++) if ((mode & (1 << i)) != 0) s.add(order[i]);
        // The simulator must still be able to read and replace what it keeps.
        s.add(PosixFilePermission.OWNER_READ);
        s.add(PosixFilePermission.OWNER_WRITE);
        Files.setPosixFilePermissions(p, s);
    }

    /** The mode bits of a kept file as stat reports them (regular file, permissions). */
    static int modeOf(Path p) throws IOException {
        int m = 0100000;
        Set<PosixFilePermission> s = Files.getPosixFilePermissions(p);
        if (s.contains(PosixFilePermission.OWNER_READ)) m |= 0400;
        if (s.contains(PosixFilePermission.OWNER_WRITE)) m |= 0200;
        if (s.contains(PosixFilePermission.OWNER_EXECUTE)) m |= 0100;
        if (s.contains(PosixFilePermission.GROUP_READ)) m |= 040;
        if (s.contains(PosixFilePermission.GROUP_WRITE)) m |= 020;
        if (s.contains(PosixFilePermission.GROUP_EXECUTE)) m |= 010;
        if (s.contains(PosixFilePermission.OTHERS_READ)) m |= 04;
        if (s.contains(PosixFilePermission.OTHERS_WRITE)) m |= 02;
        if (s.contains(PosixFilePermission.OTHERS_EXECUTE)) m |= 01;
        return m;
    }

    /** /data/local/tmp itself: shell-owned, 0771. */
    static final int TMP_MODE = 040771;
}

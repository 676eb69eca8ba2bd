package com.nuvani.sim;

import java.io.IOException;
import java.io.InputStream;
import java.util.concurrent.ArrayBlockingQueue;
import java.util.concurrent.BlockingQueue;

/**
 * The host's WRTE payloads of one stream as a byte stream for a service that reads at its own
 * pace. A payload is acknowledged only once it has been read whole, so the host, which waits for
 * that OKAY before it writes again, never gets ahead of the reader: adb's back-pressure.
 */
final class HostInput extends InputStream {
    private static final byte[] END = new byte[0];

    private final AdbStream stream;
    // One payload in flight per stream, plus the end marker.
    private final BlockingQueue<byte[]> chunks = new ArrayBlockingQueue<>(4);
    private byte[] current;
    private int pos;
    private boolean ended;

    HostInput(AdbStream stream) { this.stream = stream; }

    /** From the transport's reader. False when the host wrote without waiting for its OKAY. */
    boolean offer(byte[] data) {
        if (data.length == 0) {
            stream.ack();
            return true;
        }
        return chunks.offer(data);
    }

    /** The stream ended: a reader waiting for bytes sees the end. */
    void end() { chunks.offer(END); }

    @Override
    public int read() throws IOException {
        byte[] one = new byte[1];
        int n = read(one, 0, 1);
        return n < 0 ? -1 : one[0] & 0xff;
    }

    @Override
    public int read(byte[] b, int off, int len) throws IOException {
        if (len == 0) return 0;
        if (!fill()) return -1;
        int n = Math.min(len, current.length - pos);
        System.arraycopy(current, pos, b, off, n);
        pos += n;
        if (pos == current.length) {
            current = null;
            stream.ack();
        }
        return n;
    }

    /** Reads exactly `n` bytes; an end before them is an error. */
    byte[] readExactly(int n) throws IOException {
        byte[] b = new byte[n];
        int got = 0;
        while (got < n) {
            int r = read(b, got, n - got);
            if (r < 0) throw new IOException("stream ended after " + got + " of " + n + " bytes");
            got += r;
        }
        return b;
    }

    private boolean fill() throws IOException {
        if (current != null) return true;
        if (ended) return false;
        try {
            byte[] c = chunks.take();
            if (c == END) {
                ended = true;
                return false;
            }
            current = c;
            pos = 0;
            return true;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IOException("interrupted");
        }
    }
}

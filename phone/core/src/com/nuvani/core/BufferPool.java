package com.nuvani.core;

import java.nio.ByteBuffer;
import java.util.ArrayDeque;
import java.util.HashMap;
import java.util.Map;

/**
 * Flow buffers reused from one flow to the next. A new flow's buffers would otherwise be fresh
 * heap, whose pages the system must first fault in and zero: that cost a new flow more than half
 * a millisecond, more than everything else it does before its connect. Loop thread only.
 */
final class BufferPool {
    private final Map<Integer, ArrayDeque<ByteBuffer>> free = new HashMap<>();
    private final long limitBytes;
    private long pooledBytes;

    /** Keeps at most `limitBytes` of idle buffers; what a burst leaves beyond that goes to the GC. */
    BufferPool(long limitBytes) {
        this.limitBytes = limitBytes;
    }

    /** A cleared buffer of exactly `size` bytes (its old contents are not wiped). */
    ByteBuffer take(int size) {
        ArrayDeque<ByteBuffer> q = free.get(size);
        ByteBuffer b = q == null ? null : q.pollFirst();
        if (b == null) return ByteBuffer.allocate(size);
        pooledBytes -= size;
        b.clear();
        return b;
    }

    /** Takes back a buffer that its flow no longer touches; null is ignored. */
    void give(ByteBuffer b) {
        if (b == null || pooledBytes + b.capacity() > limitBytes) return;
        free.computeIfAbsent(b.capacity(), k -> new ArrayDeque<>()).addFirst(b);
        pooledBytes += b.capacity();
    }

    long pooledBytes() {
        return pooledBytes;
    }
}

package android.os;

/** Stub of the platform interface, for compiling only. */
public interface IBinder {}

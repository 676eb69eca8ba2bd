package android.os;

/** Stub of the platform class, for compiling only. */
public final class Bundle {}

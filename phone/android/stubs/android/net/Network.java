package android.net;

/** Stub of the platform class, for compiling only. */
public class Network {}

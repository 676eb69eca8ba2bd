package android.util;

/** Stub of the platform class, for compiling only. */
public final class Log {
    private Log() { throw new RuntimeException("Stub!"); }

    public static int w(String tag, String msg) { throw new RuntimeException("Stub!"); }
}

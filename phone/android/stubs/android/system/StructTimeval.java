package android.system;

/** Stub of the platform class, for compiling only. */
public final class StructTimeval {
    private StructTimeval() { throw new RuntimeException("Stub!"); }

    public static StructTimeval fromMillis(long millis) { throw new RuntimeException("Stub!"); }
}

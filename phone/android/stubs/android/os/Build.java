package android.os;

/** Stub of the platform class, for compiling only. */
public class Build {
    public static final String MODEL = text();

    public static class VERSION {
        public static final String RELEASE = text();
        // Not a constant on the device either: javac must not fold comparisons with it.
        public static final int SDK_INT = number();
    }

    private static String text() { throw new RuntimeException("Stub!"); }

    private static int number() { throw new RuntimeException("Stub!"); }
}

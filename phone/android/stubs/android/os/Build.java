package android.os;

/** Stub of the platform class, for compiling only. */
public class Build {
    public static final String MODEL = stub();

    public static class VERSION {
        public static final String RELEASE = stub();
        public static final int SDK_INT = 0;
    }

    private static String stub() { throw new RuntimeException("Stub!"); }
}

package android.content;

/** Stub of the platform class, for compiling only. */
public class IntentFilter {
    public IntentFilter(String action) { throw new RuntimeException("Stub!"); }
}

package android.content;

/** Stub of the platform class, for compiling only. */
public final class ComponentName {
    private ComponentName() { throw new RuntimeException("Stub!"); }
}

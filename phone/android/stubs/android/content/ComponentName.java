package android.content;

/** Stub of the platform class, for compiling only. */
public final class ComponentName {
    public ComponentName(Context pkg, Class<?> cls) { throw new RuntimeException("Stub!"); }
}

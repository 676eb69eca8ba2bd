package android.content.pm;

/** Stub of the platform class, for compiling only. */
public abstract class PackageManager {
    public static final int PERMISSION_GRANTED = 0;
}

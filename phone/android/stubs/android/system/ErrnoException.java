package android.system;

/** Stub of the platform class, for compiling only. */
@SuppressWarnings("serial")
public final class ErrnoException extends Exception {
    public final int errno;

    public ErrnoException(String functionName, int errno) {
        throw new RuntimeException("Stub!");
    }
}

package android.content.pm;

/** Stub of the platform class, for compiling only. */
public class ServiceInfo {
    public static final int FOREGROUND_SERVICE_TYPE_CONNECTED_DEVICE = 16;
}

package android.content;

/** Stub of the platform class, for compiling only; the device supplies the real one. */
public abstract class Context {
    public static final String TELEPHONY_SERVICE = "phone";
    public static final String CONNECTIVITY_SERVICE = "connectivity";
    public static final String NOTIFICATION_SERVICE = "notification";

    public abstract Object getSystemService(String name);
    public abstract Intent registerReceiver(BroadcastReceiver receiver, IntentFilter filter);
    public abstract ComponentName startForegroundService(Intent service);
    public abstract int checkSelfPermission(String permission);
    public final String getString(int resId) { throw new RuntimeException("Stub!"); }
}

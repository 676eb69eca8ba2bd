package android.content;

/** Stub of the platform class, for compiling only. */
public abstract class BroadcastReceiver {
    public abstract void onReceive(Context context, Intent intent);
}

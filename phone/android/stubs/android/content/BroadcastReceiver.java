package android.content;

/** Stub of the platform class, for compiling only; the app passes none (a null receiver). */
public abstract class BroadcastReceiver {}

package android.net;

/** Stub of the platform class, for compiling only. */
public class ConnectivityManager {
    public Network getActiveNetwork() { throw new RuntimeException("Stub!"); }
    public LinkProperties getLinkProperties(Network network) { throw new RuntimeException("Stub!"); }
}

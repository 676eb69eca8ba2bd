package android.net;

import java.net.InetAddress;
import java.util.List;

/** Stub of the platform class, for compiling only. */
public final class LinkProperties {
    public List<InetAddress> getDnsServers() { throw new RuntimeException("Stub!"); }
}

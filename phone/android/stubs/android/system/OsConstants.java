package android.system;

/** Stub of the platform class, for compiling only (the values are the kernel's, for the compiler). */
public final class OsConstants {
    private OsConstants() { throw new RuntimeException("Stub!"); }

    public static final int AF_INET = 2;
    public static final int AF_INET6 = 10;
    public static final int SOCK_DGRAM = 2;
    public static final int IPPROTO_ICMP = 1;
    public static final int IPPROTO_ICMPV6 = 58;
    public static final int SOL_SOCKET = 1;
    public static final int SO_RCVTIMEO = 20;
    public static final int EAGAIN = 11;
    public static final int EINTR = 4;
}

package android.system;

import java.io.FileDescriptor;
import java.net.InetAddress;
import java.net.InetSocketAddress;

/** Stub of the platform class, for compiling only. */
public final class Os {
    private Os() { throw new RuntimeException("Stub!"); }

    public static FileDescriptor socket(int domain, int type, int protocol) throws ErrnoException { throw new RuntimeException("Stub!"); }

    public static void setsockoptTimeval(FileDescriptor fd, int level, int option, StructTimeval value) throws ErrnoException {
        throw new RuntimeException("Stub!");
    }

    public static int sendto(FileDescriptor fd, byte[] bytes, int byteOffset, int byteCount, int flags, InetAddress inetAddress,
            int port) throws ErrnoException, java.net.SocketException {
        throw new RuntimeException("Stub!");
    }

    public static int recvfrom(FileDescriptor fd, byte[] bytes, int byteOffset, int byteCount, int flags,
            InetSocketAddress srcAddress) throws ErrnoException, java.net.SocketException {
        throw new RuntimeException("Stub!");
    }

    public static void close(FileDescriptor fd) throws ErrnoException { throw new RuntimeException("Stub!"); }
}

package android.telephony;

/** Stub of the platform class, for compiling only. */
public class TelephonyManager {
    public static final int NETWORK_TYPE_GPRS = 1;
    public static final int NETWORK_TYPE_EDGE = 2;
    public static final int NETWORK_TYPE_UMTS = 3;
    public static final int NETWORK_TYPE_HSDPA = 8;
    public static final int NETWORK_TYPE_HSUPA = 9;
    public static final int NETWORK_TYPE_HSPA = 10;
    public static final int NETWORK_TYPE_LTE = 13;
    public static final int NETWORK_TYPE_HSPAP = 15;
    public static final int NETWORK_TYPE_NR = 20;

    public int getDataNetworkType() { throw new RuntimeException("Stub!"); }
    public String getNetworkOperatorName() { throw new RuntimeException("Stub!"); }
    public SignalStrength getSignalStrength() { throw new RuntimeException("Stub!"); }
}

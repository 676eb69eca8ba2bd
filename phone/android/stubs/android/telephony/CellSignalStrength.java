package android.telephony;

/** Stub of the platform class, for compiling only. */
public abstract class CellSignalStrength {
    public abstract int getDbm();
}

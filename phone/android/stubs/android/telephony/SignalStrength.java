package android.telephony;

import java.util.List;

/** Stub of the platform class, for compiling only. */
public class SignalStrength {
    public int getLevel() { throw new RuntimeException("Stub!"); }
    public List<CellSignalStrength> getCellSignalStrengths() { throw new RuntimeException("Stub!"); }
}

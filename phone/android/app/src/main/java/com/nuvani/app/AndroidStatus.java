package com.nuvani.app;

import android.content.Context;
import android.content.Intent;
import android.content.IntentFilter;
import android.os.BatteryManager;
import android.os.Build;
import android.telephony.CellSignalStrength;
import android.telephony.SignalStrength;
import android.telephony.TelephonyManager;
import com.nuvani.core.PhoneStatus;
import com.nuvani.core.StatusProvider;
import java.util.List;

/** The phone's status from Android's own readers: battery, telephony and build. */
public final class AndroidStatus implements StatusProvider {
    // nuvaniVersionName in gradle.properties; the phone suite checks that the two agree.
    static final String APP_VERSION = "0.2.1";

    private final Context ctx;

    public AndroidStatus(Context ctx) { this.ctx = ctx; }

    @Override
    public PhoneStatus status() {
        PhoneStatus s = new PhoneStatus();
        s.model = Build.MODEL;
        s.android = Build.VERSION.RELEASE;
        s.appVersion = APP_VERSION;
        // The battery broadcast is sticky: registering without a receiver returns its last value.
        Intent b = ctx.registerReceiver(null, new IntentFilter(Intent.ACTION_BATTERY_CHANGED));
        if (b != null) {
            int level = b.getIntExtra(BatteryManager.EXTRA_LEVEL, -1);
            int scale = b.getIntExtra(BatteryManager.EXTRA_SCALE, 100);
            if (level >= 0 && scale > 0) s.battery = level * 100 / scale;
            int st = b.getIntExtra(BatteryManager.EXTRA_STATUS, 0);
            s.charging = st == BatteryManager.BATTERY_STATUS_CHARGING || st == BatteryManager.BATTERY_STATUS_FULL;
            s.tempC = b.getIntExtra(BatteryManager.EXTRA_TEMPERATURE, 0) / 10.0;  // tenths of a degree
        }
        TelephonyManager tm = (TelephonyManager) ctx.getSystemService(Context.TELEPHONY_SERVICE);
        if (tm != null) {
            try {
                s.net = networkName(tm.getDataNetworkType());
            } catch (SecurityException e) {
                s.net = "";  // READ_PHONE_STATE not granted
            }
            String op = tm.getNetworkOperatorName();
            s.carrier = op == null ? "" : op;
            SignalStrength ss = tm.getSignalStrength();
            if (ss != null) {
                s.signalLevel = Math.max(0, Math.min(4, ss.getLevel()));
                List<CellSignalStrength> cells = ss.getCellSignalStrengths();
                // Unavailable readings are Integer.MAX_VALUE; 0 tells the PC there is none.
                for (CellSignalStrength c : cells) {
                    int dbm = c.getDbm();
                    if (dbm < 0 && dbm > -200) {
                        s.signalDbm = dbm;
                        break;
                    }
                }
            }
        }
        return s;
    }

    static String networkName(int type) {
        switch (type) {
            case TelephonyManager.NETWORK_TYPE_NR: return "5G";
            case TelephonyManager.NETWORK_TYPE_LTE: return "LTE";
            case TelephonyManager.NETWORK_TYPE_HSPAP:
            case TelephonyManager.NETWORK_TYPE_HSPA:
            case TelephonyManager.NETWORK_TYPE_HSDPA:
            case TelephonyManager.NETWORK_TYPE_HSUPA:
            case TelephonyManager.NETWORK_TYPE_UMTS: return "3G";
            case TelephonyManager.NETWORK_TYPE_EDGE:
            case TelephonyManager.NETWORK_TYPE_GPRS: return "2G";
            default: return "";
        }
    }
}

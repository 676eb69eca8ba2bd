package com.nuvani.sim;

import com.nuvani.core.PhoneStatus;
import java.util.Random;

/**
 * Moves the reported battery, signal and temperature a little each second, the way a phone on a
 * desk does, so that screens fed by it are never frozen. Battery runs down about 1% every 30 s
 * until 15%, is then "plugged in" and charges to 100%, and so on. Signal strength and temperature
 * wander around a centre: the value they had when drifting began, or the last one set by hand, so
 * a phone set to 46 °C stays hot until it is set back. The signal level follows the strength.
 */
final class StatusDrift {
    static final double BATTERY_PER_SECOND = 1.0 / 30;
    static final int BATTERY_LOW = 15;
    static final int BATTERY_FULL = 100;
    static final double TEMP_SPREAD = 1.5;
    static final int DBM_SPREAD = 8;
    static final int DBM_MIN = -125;
    static final int DBM_MAX = -60;

    private final Random random;
    private double battery = Double.NaN;
    private double tempCentre = Double.NaN;
    private int dbmCentre = Integer.MIN_VALUE;
    private double temp;
    private double dbm;

    StatusDrift(long seed) {
        random = new Random(seed);
    }

    /** A value set by hand becomes the centre its drift wanders around. */
    synchronized void centreTemp(double c) {
        tempCentre = c;
        temp = c;
    }

    synchronized void centreDbm(int d) {
        dbmCentre = d;
        dbm = d;
    }

    synchronized void battery(int b) {
        battery = b;
    }

    /** One second of drift applied to `s`. */
    synchronized void step(PhoneStatus s) {
        if (Double.isNaN(battery)) battery = s.battery;
        if (Double.isNaN(tempCentre)) centreTemp(s.tempC);
        if (dbmCentre == Integer.MIN_VALUE) centreDbm(s.signalDbm);

        battery += s.charging ? BATTERY_PER_SECOND : -BATTERY_PER_SECOND;
        // Thirtieths added up do not land exactly on whole numbers.
        if (!s.charging && battery <= BATTERY_LOW + 1e-6) s.charging = true;
        if (s.charging && battery >= BATTERY_FULL - 1e-6) {
            battery = BATTERY_FULL;
            s.charging = false;
        }
        battery = Math.max(0, Math.min(BATTERY_FULL, battery));
        s.battery = (int) Math.round(battery);

        // A walk pulled back towards its centre, so it never strays further than its spread.
        temp += 0.1 * (tempCentre - temp) + (random.nextDouble() - 0.5) * 0.3;
        temp = clamp(temp, tempCentre - TEMP_SPREAD, tempCentre + TEMP_SPREAD);
        s.tempC = Math.round(temp * 10) / 10.0;

        dbm += 0.1 * (dbmCentre - dbm) + (random.nextDouble() - 0.5) * 3;
        dbm = clamp(dbm, Math.max(DBM_MIN, dbmCentre - DBM_SPREAD), Math.min(DBM_MAX, dbmCentre + DBM_SPREAD));
        s.signalDbm = (int) Math.round(dbm);
        s.signalLevel = levelOf(s.signalDbm);
    }

    /** Android's bars for a signal strength (LTE reference signal power). */
    static int levelOf(int dbm) {
        if (dbm >= -85) return 4;
        if (dbm >= -95) return 3;
        if (dbm >= -105) return 2;
        if (dbm >= -115) return 1;
        return 0;
    }

    private static double clamp(double v, double lo, double hi) {
        return Math.max(lo, Math.min(hi, v));
    }
}

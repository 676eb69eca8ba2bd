package com.nuvani.sim;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.nuvani.core.PhoneStatus;
import java.util.HashSet;
import java.util.Set;
import org.junit.jupiter.api.Test;

class StatusDriftTest {
    static PhoneStatus status(int battery, boolean charging, double tempC, int dbm) {
        PhoneStatus s = new PhoneStatus();
        s.battery = battery;
        s.charging = charging;
        s.tempC = tempC;
        s.signalDbm = dbm;
        s.signalLevel = StatusDrift.levelOf(dbm);
        return s;
    }

    /** An hour of drift stays near its centres, keeps the bars in step with the strength, and moves. */
    @Test
    void wandersAroundItsCentresAndNeverFreezes() {
        long[] seeds = {1, 42, 7_777_777};
        for (long seed : seeds) {
            StatusDrift d = new StatusDrift(seed);
            PhoneStatus s = status(80, false, 33.0, -95);
            Set<Double> temps = new HashSet<>();
            Set<Integer> dbms = new HashSet<>();
            for (int i = 0; i < 3600; i++) {
                d.step(s);
                assertTrue(s.tempC >= 31.5 && s.tempC <= 34.5, "seed " + seed + " step " + i + ": temp " + s.tempC);
                assertTrue(s.signalDbm >= -103 && s.signalDbm <= -87, "seed " + seed + " step " + i + ": " + s.signalDbm + " dBm");
                assertEquals(StatusDrift.levelOf(s.signalDbm), s.signalLevel, "bars for " + s.signalDbm + " dBm");
                temps.add(s.tempC);
                dbms.add(s.signalDbm);
            }
            assertTrue(temps.size() > 5, "seed " + seed + ": temperature barely moved " + temps);
            assertTrue(dbms.size() > 5, "seed " + seed + ": signal barely moved " + dbms);
        }
    }

    /** start battery, charging, seconds → battery, charging. */
    @Test
    void batteryRunsDownThenChargesThenRunsDownAgain() {
        Object[][] cases = {
            {80, false, 30, 79, false},
            {80, false, 300, 70, false},
            {16, false, 30, 15, true},        // reaches the low mark: plugged in
            {16, false, 60, 16, true},        // and climbs again
            {99, true, 30, 100, false},       // full: unplugged
            {99, true, 60, 99, false},        // and runs down again
            {50, true, 600, 70, true},
        };
        for (Object[] c : cases) {
            StatusDrift d = new StatusDrift(3);
            PhoneStatus s = status((int) c[0], (boolean) c[1], 33, -95);
            for (int i = 0; i < (int) c[2]; i++) d.step(s);
            String what = c[0] + "% charging " + c[1] + " after " + c[2] + " s";
            assertEquals((int) c[3], s.battery, what);
            assertEquals((boolean) c[4], s.charging, what);
        }
    }

    /** An overheated phone stays above the PC's heat mark while it drifts, and cools when set back. */
    @Test
    void aValueSetByHandBecomesTheNewCentre() throws Exception {
        SimPhone phone = new SimPhone();
        Knobs knobs = new Knobs(phone, null, null);
        PhoneStatus s = phone.status();
        phone.drift.step(s);
        Knobs.setValue(phone, "temp", "46");
        Knobs.setValue(phone, "signal-dbm", "-118");
        s = phone.status();
        for (int i = 0; i < 600; i++) {
            phone.drift.step(s);
            assertTrue(s.tempC >= 44.5, "step " + i + ": " + s.tempC);
            assertTrue(s.signalDbm <= -110 && s.signalLevel <= 1, "step " + i + ": " + s.signalDbm + " dBm");
        }
        Knobs.setValue(phone, "temp", "33");
        for (int i = 0; i < 60; i++) phone.drift.step(s);
        assertTrue(s.tempC <= 34.5, "set back: " + s.tempC);
        assertEquals("ok false", knobs.apply("get drift").trim());
    }

    @Test
    void theKnobTurnsTheDriftOnAndOff() throws Exception {
        SimPhone phone = new SimPhone();
        Knobs knobs = new Knobs(phone, null, null);
        int before = phone.status().battery;
        assertEquals("ok", knobs.apply("set drift on"));
        assertEquals("ok true", knobs.apply("get drift"));
        long end = System.nanoTime() + 10_000_000_000L;
        String first = phone.status().toStatusLine();
        while (phone.status().toStatusLine().equals(first) && System.nanoTime() < end) Thread.sleep(50);
        assertTrue(!phone.status().toStatusLine().equals(first), "the status did not move within 10 s");
        assertEquals("ok", knobs.apply("set drift off"));
        assertEquals("ok false", knobs.apply("get drift"));
        assertThrows(IllegalArgumentException.class, () -> knobs.apply("set drift sometimes"));
        assertTrue(Math.abs(phone.status().battery - before) <= 1, "one battery step at most in 10 s");
    }

    @Test
    void barsForStrength() {
        int[][] cases = {{-60, 4}, {-85, 4}, {-86, 3}, {-95, 3}, {-96, 2}, {-105, 2}, {-106, 1}, {-115, 1}, {-116, 0}, {-140, 0}};
        for (int[] c : cases) assertEquals(c[1], StatusDrift.levelOf(c[0]), c[0] + " dBm");
    }
}

package com.nuvani.sim;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

class DeviceShellTest {
    final SimPhone phone = new SimPhone();
    final List<String> started = new ArrayList<>();
    final PhoneFiles files = temporaryFiles();
    int stops;
    final DeviceShell sh = new DeviceShell(new DeviceShell.Device() {
        @Override public SimPhone phone() { return phone; }
        @Override public PhoneFiles files() { return files; }
        @Override public String startApp(String tokenHex) { started.add(tokenHex); return null; }
        @Override public void stopApp() { stops++; }
        @Override public void uninstall() { phone.installedVersion = null; }
    });

    static PhoneFiles temporaryFiles() {
        try {
            return PhoneFiles.temporary();
        } catch (java.io.IOException e) {
            throw new java.io.UncheckedIOException(e);
        }
    }

    static final String TOKEN = "00112233445566778899aabbccddeeff";
    static final String SERVICE_START = "am start-foreground-service -n com.nuvani.app/.service.TunnelService -a com.nuvani.app.START --es token " + TOKEN;
    static final String ACTIVITY_START = "am start -n com.nuvani.app/.MainActivity -a com.nuvani.app.START --es token " + TOKEN;

    /** line, installed version (null: none), stdout, stderr, exit status. */
    @Test
    void commandLinesAsAPhoneAnswersThem() {
        Object[][] cases = {
            {"dumpsys package com.nuvani.app | grep versionName", "0.2.1", "    versionName=0.2.1\n", "", 0},
            {"dumpsys package com.nuvani.app | grep versionName", null, "", "", 1},
            {"dumpsys package com.nuvani.app | grep versionName", "0.1.9", "    versionName=0.1.9\n", "", 0},
            {SERVICE_START, null, "", "Error: Not found; no service started.\n", 1},
            {ACTIVITY_START, null,
                "Starting: Intent { act=com.nuvani.app.START cmp=com.nuvani.app/.MainActivity (has extras) }\n",
                "Error type 3\nError: Activity class {com.nuvani.app/com.nuvani.app.MainActivity} does not exist.\n", 1},
            {SERVICE_START, "0.2.1",
                "Starting service: Intent { act=com.nuvani.app.START cmp=com.nuvani.app/.service.TunnelService (has extras) }\n", "", 0},
            {"am start-foreground-service -n com.other/.Svc -a com.nuvani.app.START", "0.2.1", "",
                "Error: Not found; no service started.\n", 1},
            {"echo 'a  b' \"c d\" e\\ f", null, "a  b c d e f\n", "", 0},
            {"false || echo x; true && echo y; false && echo z", null, "x\ny\n", "", 1},
            {"echo gone > /dev/null", null, "", "", 0},
            {"nosuch 2>&1 | grep -c nothing", null, "", "", 1},
            {"nosuch", null, "", "/system/bin/sh: nosuch: inaccessible or not found\n", 127},
            {"echo 'open", null, "", "/system/bin/sh: no closing quote\n", 2},
            {"echo hi > /sdcard/x", null, "", "/system/bin/sh: can't create /sdcard/x: Read-only file system\n", 1},
            {"| grep x", null, "", "/system/bin/sh: syntax error: '|' unexpected\n", 2},
            {"pm path com.nuvani.app", "0.2.1", "package:/data/app/com.nuvani.app-1/base.apk\n", "", 0},
            {"pm list packages nuvani", null, "", "", 0},
            {"getprop ro.product.model", null, "Pixel 7\n", "", 0},
        };
        for (Object[] c : cases) {
            phone.installedVersion = (String) c[1];
            DeviceShell.Outcome o = sh.run((String) c[0]);
            String what = c[0] + " (installed " + c[1] + ")";
            assertEquals(c[2], o.out.toString(), what);
            assertEquals(c[3], o.err.toString(), what);
            assertEquals((int) c[4], o.exit, what);
        }
        assertEquals(List.of(TOKEN), started, "only the installed app's service start reaches the app");
    }

    @Test
    void startsAndStopsReachTheApp() {
        phone.installedVersion = "0.2.1";
        assertEquals(0, sh.run(ACTIVITY_START).exit);
        assertEquals(0, sh.run("am start -n com.nuvani.app/.MainActivity").exit);  // no start action: nothing to do
        assertEquals(List.of(TOKEN), started);
        DeviceShell.Outcome o = sh.run("am stopservice -n com.nuvani.app/.service.TunnelService");
        assertEquals(0, o.exit);
        assertEquals(1, stops);
        assertEquals("Success\n", sh.run("pm uninstall com.nuvani.app").out.toString());
        assertNull(phone.installedVersion);
    }

    @Test
    void bannerValuesAndKnobValues() {
        assertEquals("Pixel_7_Pro", SimPhone.bannerValue("Pixel 7-Pro"));
        assertEquals("SM_G991N", SimPhone.bannerValue("SM-G991N"));
        assertEquals(2, SimPhone.parseServers("10.0.0.53, [2001:db8::53]:5353").size());
        assertEquals(5353, SimPhone.parseServers("127.0.0.1:5353").get(0).getPort());
        for (String bad : new String[] {"dns.example", "10.0.0.1:x", "[::1"}) {
            try {
                SimPhone.parseServers(bad);
                throw new AssertionError("accepted " + bad);
            } catch (IllegalArgumentException expected) {
                // refused without a name lookup
            }
        }
    }

    /** knob settings, a command, lines its output must hold. */
    @Test
    void statusCommandsFollowTheKnobs() {
        Object[][] cases = {
            {new String[] {"battery", "42", "charging", "true", "temp", "36.4"}, "dumpsys battery",
                new String[] {"  level: 42\n", "  status: 2\n", "  temperature: 364\n", "  USB powered: true\n"}},
            {new String[] {"battery", "100", "charging", "true"}, "dumpsys battery", new String[] {"  status: 5\n"}},
            {new String[] {"charging", "false"}, "dumpsys battery", new String[] {"  status: 3\n", "  AC powered: false\n"}},
            {new String[] {"net", "LTE", "signal-dbm", "-101", "signal-level", "2", "carrier", "Nuvani Mobile"},
                "dumpsys telephony.registry",
                new String[] {"mLte=CellSignalStrengthLte: rssi=-71 rsrp=-101 ", " level=2 ", "mOperatorAlphaLong=Nuvani Mobile,",
                    "getRilDataRadioTechnology=14(LTE)", "rssnr=2147483647", "mNr=Invalid"}},
            {new String[] {"net", "5G", "signal-dbm", "-88"}, "dumpsys telephony.registry",
                new String[] {"mNr=CellSignalStrengthNr:{ csiRsrp = 2147483647", "ssRsrp = -88 ", "mLte=Invalid", "network=NR,"}},
            {new String[] {"dns", "10.0.0.53,[2001:db8::53]"}, "dumpsys connectivity",
                new String[] {"DnsAddresses: [ /10.0.0.53,/2001:db8:0:0:0:0:0:53 ]", "Transports: CELLULAR"}},
            {new String[] {"abilist", "arm64-v8a,armeabi-v7a"}, "getprop ro.product.cpu.abilist",
                new String[] {"arm64-v8a,armeabi-v7a\n"}},
            {new String[] {"abilist", "arm64-v8a,armeabi-v7a"}, "getprop ro.product.cpu.abi", new String[] {"arm64-v8a\n"}},
        };
        for (Object[] c : cases) {
            String[] knobs = (String[]) c[0];
            for (int i = 0; i < knobs.length; i += 2) Knobs.setValue(phone, knobs[i], knobs[i + 1]);
            DeviceShell.Outcome o = sh.run((String) c[1]);
            assertEquals(0, o.exit, (String) c[1]);
            for (String want : (String[]) c[2]) {
                org.junit.jupiter.api.Assertions.assertTrue(o.out.toString().contains(want), c[1] + " lacks " + want + ":\n" + o.out);
            }
        }
    }

    @Test
    void filesOnlyInDataLocalTmp() throws java.io.IOException {
        java.nio.file.Files.writeString(files.dir.resolve("nuvani-agent-1-x86_64"), "x");
        Object[][] cases = {
            {"ls /data/local/tmp", "nuvani-agent-1-x86_64\n", "", 0},
            {"chmod 755 /data/local/tmp/nuvani-agent-1-x86_64", "", "", 0},
            {"rm -f -- /data/local/tmp/nuvani-agent-1-x86_64 /data/local/tmp/absent", "", "", 0},
            {"rm /data/local/tmp/absent", "", "rm: /data/local/tmp/absent: No such file or directory\n", 1},
            {"rm -f /system/bin/sh", "", "rm: /system/bin/sh: Permission denied\n", 1},
            {"rm -f /data/local/tmp/../../system", "", "rm: /data/local/tmp/../../system: Permission denied\n", 1},
            {"ls /data/local/tmp", "", "", 0},
        };
        for (Object[] c : cases) {
            DeviceShell.Outcome o = sh.run((String) c[0]);
            assertEquals(c[1], o.out.toString(), (String) c[0]);
            assertEquals(c[2], o.err.toString(), (String) c[0]);
            assertEquals((int) c[3], o.exit, (String) c[0]);
        }
    }
}

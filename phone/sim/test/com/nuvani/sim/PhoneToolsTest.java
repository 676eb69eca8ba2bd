package com.nuvani.sim;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/** A pushed program calls the phone's tools by name and reads what `adb shell` would print. */
class PhoneToolsTest {
    final SimPhone phone = new SimPhone();
    final PhoneFiles files = DeviceShellTest.temporaryFiles();
    final DeviceShell sh = new DeviceShell(new DeviceShell.Device() {
        @Override public SimPhone phone() { return phone; }
        @Override public PhoneFiles files() { return files; }
        @Override public String startApp(String tokenHex) { return null; }
        @Override public void stopApp() { }
        @Override public void uninstall() { }
    });
    final PhoneTools tools;

    PhoneToolsTest() throws IOException {
        tools = new PhoneTools(sh, PhoneTools.binFor(files));
    }

    @AfterEach
    void close() {
        tools.close();
    }

    /** The tool run as a program whose PATH the simulator set: its output and exit status. */
    Object[] runTool(String... argv) throws Exception {
        List<String> cmd = new ArrayList<>(List.of("/bin/sh", "-c", "exec \"$@\"", "tool"));
        cmd.addAll(List.of(argv));
        ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
        pb.environment().put("PATH", tools.path(System.getenv("PATH")));
        Process p = pb.start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        return new Object[] {out, p.waitFor()};
    }

    @Test
    void toolsOnThePathAnswerAsTheShellDoesAndFollowTheKnobs() throws Exception {
        Knobs.setValue(phone, "battery", "15");
        Knobs.setValue(phone, "dns", "203.0.113.2,2001:db8:1::2");
        String[][] cases = {
            {"dumpsys", "battery"},
            {"dumpsys", "telephony.registry"},
            {"dumpsys", "connectivity"},
            {"getprop"},
            {"getprop", "ro.product.model"},
            {"getprop", "ro.product.cpu.abilist"},
            // One argument, however it reads to a shell: nothing after the ";" runs.
            {"dumpsys", "battery; getprop ro.serialno"},
        };
        for (String[] argv : cases) {
            String line = String.join(" ", List.of(argv).stream().map(a -> "'" + a + "'").toList());
            DeviceShell.Outcome want = sh.run(line);
            Object[] got = runTool(argv);
            assertEquals(want.out.toString() + want.err, got[0], String.join(" ", argv));
            assertEquals(0, got[1], String.join(" ", argv));
        }
        assertTrue(((String) runTool("dumpsys", "battery")[0]).contains("level: 15"));
        assertTrue(((String) runTool("dumpsys", "connectivity")[0]).contains("203.0.113.2"));
        Knobs.setValue(phone, "battery", "80");
        assertTrue(((String) runTool("dumpsys", "battery")[0]).contains("level: 80"));
    }

    @Test
    void theSocketServesTheToolsAloneAndAQuoteInAnArgumentIsRefused() throws Exception {
        String[][] refused = {
            {"am start -n com.nuvani.app/.MainActivity", "not one of the phone's tools"},
            {"dumpsys battery | grep level", "not a tool argument"},
            {"getprop ro.serialno > /data/local/tmp/x", "not a tool argument"},
            {"dumpsys 'open", "no closing quote"},
            {"x".repeat(PhoneTools.MAX_LINE + 1), "too long"},
        };
        for (String[] c : refused) assertTrue(tools.answer(c[0]).contains(c[1]), c[0] + ": " + tools.answer(c[0]));
        Object[] got = runTool("getprop", "it's");
        assertEquals(2, got[1]);
        assertTrue(((String) got[0]).contains("no quotes"), (String) got[0]);
        assertTrue(Files.isExecutable(tools.bin.resolve("dumpsys")) && !Files.exists(files.dir.resolve("dumpsys")),
            "the tools live beside /data/local/tmp, not in it");
        assertEquals(Path.of(files.dir + "-system-bin"), tools.bin);
    }
}

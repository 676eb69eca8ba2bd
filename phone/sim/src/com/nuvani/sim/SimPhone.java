package com.nuvani.sim;

import com.nuvani.core.PhoneStatus;
import com.nuvani.core.StatusProvider;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.util.ArrayList;
import java.util.List;

/** The simulated phone's knobs and identity; read by adbd, the shell and the app. */
final class SimPhone implements StatusProvider {
    static final String PACKAGE = "com.nuvani.app";

    volatile String serial = "NUVANISIM01";
    volatile String productName = "panther";
    volatile String productDevice = "panther";
    volatile int sdk = 34;

    /** The installed companion app's version; null while it is not installed. */
    volatile String installedVersion;
    volatile boolean unauthorized;
    volatile boolean neverAnswer;
    /** Says so in its properties, which tells the PC it may install the stand-in package. */
    volatile boolean takesStandIn = true;
    /** How long the package manager takes over a streamed install once the bytes are in. */
    volatile long installDelayMs;
    /** /data/local/tmp mounted noexec, as some vendors' builds have it: nothing there runs. */
    volatile boolean noexec;
    /**
     * ro.product.cpu.abilist. The simulator runs programs natively, so it says x86_64, as the
     * Android emulator's x86_64 images do.
     */
    volatile String abiList = "x86_64,x86";
    /** Bytes of pushed file data after which the cable is pulled, once; negative: never. */
    private long pushCut = -1;

    /** Arms the "push cut" knob: the next pushes are cut after `bytes` more bytes of file data. */
    synchronized void pushCut(long bytes) { pushCut = bytes; }

    /**
     * Counts `n` pushed bytes against the knob: how many of them arrive before the cut (and the
     * knob is spent), or -1 when all of them arrive.
     */
    synchronized long takePushCut(int n) {
        if (pushCut < 0) return -1;
        if (pushCut >= n) {
            pushCut -= n;
            return -1;
        }
        long arrive = pushCut;
        pushCut = -1;
        return arrive;
    }

    /** What the app reports over the control channel; knobs change it while flows read it. */
    private final PhoneStatus reported = new PhoneStatus();

    {
        reported.model = "Pixel 7";
        reported.android = "14";
        reported.battery = 80;
        reported.tempC = 31.5;
        reported.net = "LTE";
        reported.signalLevel = 3;
        reported.signalDbm = -95;
        reported.carrier = "Nuvani Mobile";
    }

    /** Moves the status slowly while on ("drift on"); off by default, so tests see set values. */
    final StatusDrift drift = new StatusDrift(System.nanoTime());
    private Thread drifter;

    volatile List<InetSocketAddress> dns = new ArrayList<>();
    volatile InetAddress bindAddress;

    @Override
    public PhoneStatus status() {
        PhoneStatus s;
        synchronized (reported) {
            s = reported.copy();
        }
        s.appVersion = installedVersion == null ? "" : installedVersion;
        return s;
    }

    /** Changes the reported status in one step, so a status line never mixes old and new. */
    void report(java.util.function.Consumer<PhoneStatus> change) {
        synchronized (reported) {
            change.accept(reported);
        }
    }

    /** Starts or stops the once-a-second drift of battery, signal and temperature. */
    synchronized void drift(boolean on) {
        if (on == (drifter != null)) return;
        if (!on) {
            drifter.interrupt();
            drifter = null;
            return;
        }
        drifter = new Thread(() -> {
            while (!Thread.currentThread().isInterrupted()) {
                try {
                    Thread.sleep(1000);
                } catch (InterruptedException e) {
                    return;
                }
                report(drift::step);
            }
        }, "status-drift");
        drifter.setDaemon(true);
        drifter.start();
    }

    synchronized boolean drifting() {
        return drifter != null;
    }

    /** adb shows the banner's model in its device list; it keeps only these characters. */
    static String bannerValue(String v) {
        StringBuilder b = new StringBuilder();
        for (char c : v.toCharArray()) {
            boolean keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
            b.append(keep ? c : '_');
        }
        return b.toString();
    }

    /** Parses "host[:port]" or "[v6]:port" lists for DNS servers; port 53 when none is given. */
    static List<InetSocketAddress> parseServers(String list) throws IllegalArgumentException {
        List<InetSocketAddress> out = new ArrayList<>();
        for (String item : list.split(",")) {
            String s = item.trim();
            if (s.isEmpty()) continue;
            String host = s;
            int port = 53;
            if (s.startsWith("[")) {
                int e = s.indexOf(']');
                if (e < 0) throw new IllegalArgumentException("bad address " + s);
                host = s.substring(1, e);
                if (s.length() > e + 1) port = Integer.parseInt(s.substring(e + 2));
            } else if (s.indexOf(':') == s.lastIndexOf(':') && s.indexOf(':') >= 0) {
                host = s.substring(0, s.indexOf(':'));
                port = Integer.parseInt(s.substring(s.indexOf(':') + 1));
            }
            out.add(new InetSocketAddress(literal(host), port));
        }
        return out;
    }

    /** Only literal addresses: a knob value must never make the simulator look a name up. */
    static InetAddress literal(String host) {
        if (!host.matches("[0-9a-fA-F:.]+")) throw new IllegalArgumentException("not an address: " + host);
        try {
            return InetAddress.getByName(host);
        } catch (java.net.UnknownHostException e) {
            throw new IllegalArgumentException("not an address: " + host);
        }
    }
}

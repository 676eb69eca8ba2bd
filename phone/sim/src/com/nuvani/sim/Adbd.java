package com.nuvani.sim;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

/**
 * The emulated adbd: listens for the ADB server's `adb connect` and runs one transport per
 * connection. "Cable pull" closes the listener and every transport, as a USB unplug would cut
 * them; "replug" listens again on the same port.
 */
final class Adbd {
    final SimPhone phone;
    final CompanionApp app;
    final DeviceShell shell;
    final boolean verbose;
    /** The phone's /data/local/tmp. */
    final PhoneFiles files;
    /** The phone's dumpsys and getprop for the programs it runs; null until started. */
    volatile PhoneTools tools;
    /** The program that reaches abstract sockets for localabstract: streams; null: none. */
    volatile String abstractRelay;
    /** Programs run from streams, still running; ended by the simulator's own end. */
    private final Set<Process> programs = ConcurrentHashMap.newKeySet();
    private final InetAddress address;
    private int port;
    private ServerSocket listener;
    private boolean plugged;
    private final Set<AdbTransport> transports = ConcurrentHashMap.newKeySet();

    Adbd(SimPhone phone, CompanionApp app, InetAddress address, int port, boolean verbose) throws IOException {
        this(phone, app, address, port, verbose, PhoneFiles.temporary());
    }

    Adbd(SimPhone phone, CompanionApp app, InetAddress address, int port, boolean verbose, PhoneFiles files) {
        this.phone = phone;
        this.files = files;
        this.app = app;
        this.address = address;
        this.port = port;
        this.verbose = verbose;
        this.shell = new DeviceShell(new DeviceShell.Device() {
            @Override public SimPhone phone() { return phone; }

            @Override public PhoneFiles files() { return files; }

            @Override public String startApp(String tokenHex) {
                try {
                    app.start(tokenHex);
                    return null;
                } catch (IOException e) {
                    return "the app could not listen: " + e.getMessage();
                }
            }

            @Override public void stopApp() { app.stop(); }

            @Override public void uninstall() {
                app.stop();
                phone.installedVersion = null;
            }
        });
    }

    synchronized void start() throws IOException {
        if (tools == null) tools = new PhoneTools(shell, PhoneTools.binFor(files));
        plugged = true;
        listen();
    }

    synchronized int port() { return port; }

    private void listen() throws IOException {
        ServerSocket ss = new ServerSocket();
        ss.setReuseAddress(true);
        ss.bind(new InetSocketAddress(address, port), 64);
        port = ss.getLocalPort();
        listener = ss;
        Thread t = new Thread(() -> acceptLoop(ss), "adbd-accept");
        t.setDaemon(true);
        t.start();
    }

    private void acceptLoop(ServerSocket ss) {
        while (!ss.isClosed()) {
            try {
                Socket s = ss.accept();
                s.setTcpNoDelay(true);
                AdbTransport t = new AdbTransport(this, s);
                transports.add(t);
                Thread th = new Thread(t, "adbd-transport");
                th.setDaemon(true);
                th.start();
            } catch (IOException e) {
                if (ss.isClosed()) return;
                sleepQuietly(50);  // out of descriptors: try again shortly
            }
        }
    }

    void removed(AdbTransport t) { transports.remove(t); }

    synchronized void pull() {
        if (!plugged) return;
        plugged = false;
        try {
            listener.close();
        } catch (IOException ignored) {
            // already closed
        }
        for (AdbTransport t : transports) t.close();
    }

    synchronized void replug() throws IOException {
        if (plugged) return;
        listen();
        plugged = true;
    }

    synchronized boolean plugged() { return plugged; }

    /** The user's tap on "Allow USB debugging": waiting hosts are let in at once. */
    void allow() {
        phone.unauthorized = false;
        for (AdbTransport t : transports) t.allow();
    }

    int transportCount() { return transports.size(); }

    void started(Process p) { programs.add(p); }

    void ended(Process p) { programs.remove(p); }

    /** Pushed programs still running, as `ps` would list them. */
    int programCount() {
        programs.removeIf(p -> !p.isAlive());
        return programs.size();
    }

    /** The simulator ends: so do the programs it ran, whatever signals they ignore. */
    void killPrograms() {
        for (Process p : programs) p.destroyForcibly();
    }

    void log(String s) {
        if (verbose) System.err.println("adbd: " + s.replaceAll("[0-9a-fA-F]{32}", "<token>"));
    }

    static void sleepQuietly(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}

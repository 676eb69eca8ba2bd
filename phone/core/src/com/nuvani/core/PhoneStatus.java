package com.nuvani.core;

/** The phone's status as the control channel reports it; keys as the PC reads them. */
public final class PhoneStatus {
    public String model = "";
    public String android = "";
    public String appVersion = "";
    public int battery;
    public boolean charging;
    public double tempC;
    public String net = "";
    public int signalLevel;
    public int signalDbm;
    public String carrier = "";

    public PhoneStatus copy() {
        PhoneStatus s = new PhoneStatus();
        s.model = model;
        s.android = android;
        s.appVersion = appVersion;
        s.battery = battery;
        s.charging = charging;
        s.tempC = tempC;
        s.net = net;
        s.signalLevel = signalLevel;
        s.signalDbm = signalDbm;
        s.carrier = carrier;
        return s;
    }

    /** One "status" line, every key present, without its line end. */
    public String toStatusLine() {
        Json.Writer w = new Json.Writer();
        w.put("t", "status");
        w.put("model", model);
        w.put("android", android);
        w.put("appVersion", appVersion);
        w.put("battery", battery);
        w.put("charging", charging);
        w.put("tempC", tempC);
        w.put("net", net);
        w.put("signalLevel", signalLevel);
        w.put("signalDbm", signalDbm);
        w.put("carrier", carrier);
        return w.done();
    }
}

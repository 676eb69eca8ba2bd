package com.nuvani.app.service;

import android.app.Notification;
import android.app.NotificationChannel;
import android.app.NotificationManager;
import android.app.Service;
import android.content.Context;
import android.content.Intent;
import android.net.ConnectivityManager;
import android.net.LinkProperties;
import android.net.Network;
import android.os.IBinder;
import android.util.Log;
import com.nuvani.app.AndroidStatus;
import com.nuvani.core.TunnelConfig;
import com.nuvani.core.TunnelServer;
import com.nuvani.core.Wire;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.util.ArrayList;
import java.util.List;

/** The foreground service that runs the tunnel core on 127.0.0.1:27240 while the PC uses the phone. */
public final class TunnelService extends Service {
    public static final String ACTION_START = "com.nuvani.app.START";
    public static final String EXTRA_TOKEN = "token";
    private static final String TAG = "Nuvani";
    private static final String CHANNEL = "tunnel";
    private static final int NOTIFICATION_ID = 1;
    private static final int ICON = 0x01080000;  // android.R.drawable's first icon

    private TunnelServer server;

    @Override
    public int onStartCommand(Intent intent, int flags, int startId) {
        NotificationManager nm = (NotificationManager) getSystemService(Context.NOTIFICATION_SERVICE);
        nm.createNotificationChannel(new NotificationChannel(CHANNEL, "Nuvani", NotificationManager.IMPORTANCE_LOW));
        Notification n = new Notification.Builder(this, CHANNEL)
                .setContentTitle("Nuvani")
                .setContentText("Sharing mobile data with the PC")
                .setSmallIcon(ICON)
                .setOngoing(true)
                .build();
        startForeground(NOTIFICATION_ID, n);

        if (intent == null || !ACTION_START.equals(intent.getAction())) return START_NOT_STICKY;
        byte[] token = Wire.parseHexToken(intent.getStringExtra(EXTRA_TOKEN));
        if (token == null) {
            Log.w(TAG, "start without a well-formed token ignored");
            return START_NOT_STICKY;
        }
        if (server == null) {
            TunnelConfig cfg = new TunnelConfig();
            cfg.dnsServers = this::dnsServers;
            server = new TunnelServer(cfg, new AndroidStatus(this));
            try {
                server.start();
            } catch (IOException e) {
                Log.w(TAG, "cannot listen: " + e);
                server = null;
                stopSelf();
                return START_NOT_STICKY;
            }
        }
        // Each connection cycle of the PC brings a new token; flows already open keep going.
        server.setToken(token);
        return START_NOT_STICKY;
    }

    /** The DNS servers of the phone's active network, read for each new DNS association. */
    private List<InetSocketAddress> dnsServers() {
        List<InetSocketAddress> out = new ArrayList<>();
        ConnectivityManager cm = (ConnectivityManager) getSystemService(Context.CONNECTIVITY_SERVICE);
        Network net = cm == null ? null : cm.getActiveNetwork();
        LinkProperties lp = net == null ? null : cm.getLinkProperties(net);
        if (lp != null) {
            for (InetAddress a : lp.getDnsServers()) out.add(new InetSocketAddress(a, 53));
        }
        return out;
    }

    @Override
    public void onDestroy() {
        if (server != null) server.stop();
        server = null;
        stopForeground(STOP_FOREGROUND_REMOVE);
        super.onDestroy();
    }

    @Override
    public IBinder onBind(Intent intent) {
        return null;
    }
}

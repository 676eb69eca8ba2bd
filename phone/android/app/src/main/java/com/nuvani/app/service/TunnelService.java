package com.nuvani.app.service;

import android.app.Notification;
import android.app.NotificationChannel;
import android.app.NotificationManager;
import android.app.Service;
import android.content.Context;
import android.content.Intent;
import android.content.pm.ServiceInfo;
import android.net.ConnectivityManager;
import android.net.LinkProperties;
import android.net.Network;
import android.os.IBinder;
import android.util.Log;
import com.nuvani.app.AndroidStatus;
import com.nuvani.app.R;
import com.nuvani.core.TunnelConfig;
import com.nuvani.core.TunnelServer;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.util.ArrayList;
import java.util.List;

/** The foreground service that runs the tunnel core on 127.0.0.1:27240 while the PC uses the phone. */
public final class TunnelService extends Service implements TunnelStarter.Host {
    public static final String ACTION_START = TunnelStarter.ACTION_START;
    public static final String EXTRA_TOKEN = "token";
    private static final String TAG = "Nuvani";
    private static final String CHANNEL = "tunnel";
    private static final int NOTIFICATION_ID = 1;

    private final TunnelStarter starter = new TunnelStarter(this, this::newServer);

    @Override
    public int onStartCommand(Intent intent, int flags, int startId) {
        String action = intent == null ? null : intent.getAction();
        String token = intent == null ? null : intent.getStringExtra(EXTRA_TOKEN);
        starter.start(action, token, startId);
        // After a crash the PC starts the app again with a fresh token; a restart without one
        // would only sit in the foreground.
        return START_NOT_STICKY;
    }

    private TunnelServer newServer() {
        TunnelConfig cfg = new TunnelConfig();
        cfg.dnsServers = this::dnsServers;
        cfg.pinger = new IcmpPinger();
        return new TunnelServer(cfg, new AndroidStatus(this));
    }

    @Override
    public void enterForeground() {
        NotificationManager nm = (NotificationManager) getSystemService(Context.NOTIFICATION_SERVICE);
        nm.createNotificationChannel(
                new NotificationChannel(CHANNEL, getString(R.string.channel_name), NotificationManager.IMPORTANCE_LOW));
        Notification n = new Notification.Builder(this, CHANNEL)
                .setContentTitle(getString(R.string.notification_title))
                .setContentText(getString(R.string.notification_text))
                .setSmallIcon(R.drawable.ic_notification)
                .setOngoing(true)
                .build();
        startForeground(NOTIFICATION_ID, n, ServiceInfo.FOREGROUND_SERVICE_TYPE_CONNECTED_DEVICE);
    }

    @Override
    public void leaveForeground() {
        stopForeground(STOP_FOREGROUND_REMOVE);
    }

    @Override
    public void stop(int startId) {
        stopSelf(startId);
    }

    @Override
    public void log(String message) {
        Log.w(TAG, message);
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
        starter.stop();
        super.onDestroy();
    }

    @Override
    public IBinder onBind(Intent intent) {
        return null;
    }
}

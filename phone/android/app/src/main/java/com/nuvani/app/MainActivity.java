package com.nuvani.app;

import android.app.Activity;
import android.content.Intent;
import android.content.pm.PackageManager;
import android.os.Build;
import android.os.Bundle;
import com.nuvani.app.service.TunnelService;
import java.util.ArrayList;
import java.util.List;

/**
 * Opened by the PC when the service start is refused: it hands the start on to the service and
 * closes. Opened from the launcher it says what the app is for and asks for the permissions that
 * an install by hand (without adb's "-g") leaves ungranted.
 */
public final class MainActivity extends Activity {
    private static final int ASK_PERMISSIONS = 1;

    @Override
    protected void onCreate(Bundle savedInstanceState) {
        super.onCreate(savedInstanceState);
        if (forward(getIntent())) {
            finish();
            return;
        }
        setContentView(R.layout.activity_main);
        askPermissions();
    }

    @Override
    protected void onNewIntent(Intent intent) {
        super.onNewIntent(intent);
        forward(intent);
    }

    private boolean forward(Intent in) {
        if (in == null || !TunnelService.ACTION_START.equals(in.getAction())) return false;
        Intent svc = new Intent(this, TunnelService.class);
        svc.setAction(TunnelService.ACTION_START);
        svc.putExtra(TunnelService.EXTRA_TOKEN, in.getStringExtra(TunnelService.EXTRA_TOKEN));
        // An activity in the foreground may start a foreground service on every Android version.
        startForegroundService(svc);
        return true;
    }

    private void askPermissions() {
        List<String> wanted = new ArrayList<>();
        wanted.add("android.permission.READ_PHONE_STATE");
        // A runtime permission from Android 13 on; older versions show notifications unasked.
        if (Build.VERSION.SDK_INT >= 33) wanted.add("android.permission.POST_NOTIFICATIONS");
        List<String> missing = new ArrayList<>();
        for (String p : wanted) {
            if (checkSelfPermission(p) != PackageManager.PERMISSION_GRANTED) missing.add(p);
        }
        if (!missing.isEmpty()) requestPermissions(missing.toArray(new String[0]), ASK_PERMISSIONS);
    }
}

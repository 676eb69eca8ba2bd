package com.nuvani.app;

import android.app.Activity;
import android.content.Intent;
import android.os.Bundle;
import com.nuvani.app.service.TunnelService;

/** Opened by the PC when the service start is refused: it hands the start on to the service. */
public final class MainActivity extends Activity {
    @Override
    protected void onCreate(Bundle savedInstanceState) {
        super.onCreate(savedInstanceState);
        forward(getIntent());
        finish();
    }

    @Override
    protected void onNewIntent(Intent intent) {
        super.onNewIntent(intent);
        forward(intent);
    }

    private void forward(Intent in) {
        if (in == null || !TunnelService.ACTION_START.equals(in.getAction())) return;
        Intent svc = new Intent(this, TunnelService.class);
        svc.setAction(TunnelService.ACTION_START);
        svc.putExtra(TunnelService.EXTRA_TOKEN, in.getStringExtra(TunnelService.EXTRA_TOKEN));
        startForegroundService(svc);
    }
}

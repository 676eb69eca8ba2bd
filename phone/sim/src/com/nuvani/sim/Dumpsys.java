package com.nuvani.sim;

import com.nuvani.core.PhoneStatus;
import java.net.Inet6Address;
import java.net.InetSocketAddress;
import java.util.List;
import java.util.Locale;

/**
 * What `dumpsys battery`, `dumpsys telephony.registry` and `dumpsys connectivity` print on an
 * Android 13/14 phone, with the simulator's knobs in place of the live values. The layout,
 * key names and the "unavailable" value 2147483647 are the platform's; lines a reader would
 * skip are kept so that a parser meets them too.
 */
final class Dumpsys {
    static final int UNAVAILABLE = Integer.MAX_VALUE;

    private Dumpsys() {}

    static String battery(PhoneStatus s) {
        boolean full = s.charging && s.battery >= 100;
        // BatteryManager's status: 2 charging, 3 discharging, 5 full.
        int status = full ? 5 : s.charging ? 2 : 3;
        int tenths = (int) Math.round(s.tempC * 10);
        int voltage = 3500 + Math.max(0, Math.min(100, s.battery)) * 7;
        return "Current Battery Service state:\n"
                + "  AC powered: false\n"
                + "  USB powered: " + s.charging + "\n"
                + "  Wireless powered: false\n"
                + "  Dock powered: false\n"
                + "  Max charging current: " + (s.charging ? 500000 : 0) + "\n"
                + "  Max charging voltage: " + (s.charging ? 5000000 : 0) + "\n"
                + "  Charging counter: " + (s.battery * 43550) + "\n"
                + "  status: " + status + "\n"
                + "  health: 2\n"
                + "  present: true\n"
                + "  level: " + s.battery + "\n"
                + "  scale: 100\n"
                + "  voltage: " + voltage + "\n"
                + "  temperature: " + tenths + "\n"
                + "  technology: Li-ion\n"
                + "  Charging state: " + (s.charging ? 2 : 1) + "\n"
                + "  Charging policy: 1\n"
                + "  Capacity level: " + (s.battery <= 15 ? 2 : s.battery >= 100 ? 5 : 3) + "\n";
    }

    /** The radio technology's names as ServiceState prints them, and its signal record. */
    private record Radio(String rat, int ratCode, String strengthKey, String strength) {}

    private static Radio radio(PhoneStatus s) {
        String net = s.net.toUpperCase(Locale.ROOT);
        int dbm = s.signalDbm;
        int level = s.signalLevel;
        String u = Integer.toString(UNAVAILABLE);
        if (net.equals("5G") || net.equals("NR")) {
            return new Radio("NR", 20, "mNr", "CellSignalStrengthNr:{ csiRsrp = " + u + " csiRsrq = " + u
                    + " csiCqiTableIndex = " + u + " csiCqiReport = [] ssRsrp = " + dbm + " ssRsrq = -11 ssSinr = 14"
                    + " level = " + level + " parametersUseForLevel = 0 timingAdvance = " + u + " }");
        }
        if (net.equals("3G") || net.equals("HSPA") || net.equals("HSPA+") || net.equals("UMTS") || net.equals("HSDPA")) {
            return new Radio("HSPAP", 15, "mWcdma", "CellSignalStrengthWcdma: ss=" + u + " ber=" + u
                    + " rscp=" + dbm + " ecno=-7 level=" + level);
        }
        if (net.equals("2G") || net.equals("EDGE") || net.equals("GSM") || net.equals("GPRS")) {
            return new Radio("EDGE", 2, "mGsm", "CellSignalStrengthGsm: rssi=" + dbm + " ber=" + u
                    + " mTa=" + u + " mLevel=" + level);
        }
        return new Radio("LTE", 14, "mLte", "CellSignalStrengthLte: rssi=" + (dbm + 30) + " rsrp=" + dbm
                + " rsrq=-10 rssnr=" + u + " cqiTableIndex=" + u + " cqi=" + u + " ta=" + u
                + " level=" + level + " parametersUseForLevel=0");
    }

    static String telephonyRegistry(PhoneStatus s) {
        Radio r = radio(s);
        StringBuilder strength = new StringBuilder("SignalStrength:{");
        for (String key : new String[] {"mCdma", "mGsm", "mWcdma", "mTdscdma", "mLte", "mNr"}) {
            strength.append(key).append('=').append(key.equals(r.strengthKey) ? r.strength : "Invalid").append(' ');
        }
        strength.append("primary=").append(r.strength, 0, r.strength.indexOf(':')).append('}');
        String op = s.carrier;
        return "last known state:\n"
                + "  Phone Id=0\n"
                + "    mCallState=0\n"
                + "    mRingingCallState=0\n"
                + "    mForegroundCallState=0\n"
                + "    mBackgroundCallState=0\n"
                + "    mPreciseCallState=Ringing call state: 0, Foreground call state: 0, Background call state: 0,"
                + " Disconnect cause: -1, Precise disconnect cause: -1\n"
                + "    mCallDisconnectCause=-1\n"
                + "    mCallPreciseDisconnectCause=-1\n"
                + "    mCallNetworkType=0\n"
                + "    mCallQuality=CallQuality: {downlinkCallQualityLevel=5 uplinkCallQualityLevel=5 callDuration=0"
                + " numRtpPacketsTransmitted=0 numRtpPacketsReceived=0}\n"
                + "    mServiceState={mVoiceRegState=0(IN_SERVICE), mDataRegState=0(IN_SERVICE), mChannelNumber=66786,"
                + " duplexMode()=1, mCellBandwidths=[20000], mOperatorAlphaLong=" + op + ", mOperatorAlphaShort=" + op
                + ", isManualNetworkSelection=false(automatic), getRilVoiceRadioTechnology=" + r.ratCode + "(" + r.rat
                + "), getRilDataRadioTechnology=" + r.ratCode + "(" + r.rat + "), mCssIndicator=unsupported,"
                + " mNetworkId=-1, mSystemId=-1, mCdmaRoamingIndicator=-1, mCdmaDefaultRoamingIndicator=-1,"
                + " mIsEmergencyOnly=false, isUsingCarrierAggregation=false, mArfcnRsrpBoost=0,"
                + " mNetworkRegistrationInfos=[NetworkRegistrationInfo{ domain=PS transportType=WWAN"
                + " registrationState=HOME roamingType=NOT_ROAMING accessNetworkTechnology=" + r.rat
                + " rejectCause=0 emergencyEnabled=false availableServices=[DATA] cellIdentity=null"
                + " voiceSpecificInfo=null dataSpecificInfo=null nrState=NONE rRplmn=310260 isUsingCarrierAggregation=false}],"
                + " mNrFrequencyRange=0, mOperatorAlphaLongRaw=" + op + ", mOperatorAlphaShortRaw=" + op
                + ", mIsDataRoamingFromRegistration=false, mIsIwlanPreferred=false}\n"
                + "    mVoiceActivationState=0\n"
                + "    mDataActivationState=0\n"
                + "    mUserMobileDataState=true\n"
                + "    mSignalStrength=" + strength + "\n"
                + "    mMessageWaiting=false\n"
                + "    mCallForwarding=false\n"
                + "    mDataActivity=0\n"
                + "    mDataConnectionState=2\n"
                + "    mCellIdentity=null\n"
                + "    mCellInfo=null\n"
                + "    mImsCallDisconnectCause=ImsReasonInfo :: {0 : CODE_UNSPECIFIED, 0, null}\n"
                + "    mSrvccState=-1\n"
                + "    mTelephonyDisplayInfo=TelephonyDisplayInfo {network=" + r.rat + ", overrideNetwork=NONE,"
                + " isRoaming=false}\n"
                + "    mIsDataEnabled=true\n"
                + "    mDataEnabledReason=0\n"
                + "    mAllowedNetworkTypeReason=0\n"
                + "    mAllowedNetworkTypeValue=-1\n"
                + "    mPhysicalChannelConfigs=[]\n"
                + "    mLinkCapacityEstimateList=[]\n"
                + "local logs:\n"
                + "  (none)\n";
    }

    static String connectivity(PhoneStatus s, List<InetSocketAddress> dns) {
        StringBuilder servers = new StringBuilder();
        for (InetSocketAddress a : dns) {
            if (servers.length() > 0) servers.append(',');
            String h = a.getAddress().getHostAddress();
            servers.append('/').append(a.getAddress() instanceof Inet6Address ? h.replaceAll("%.*", "") : h);
        }
        Radio r = radio(s);
        return "NetworkProviders for:\n"
                + "  TelephonyNetworkFactory\n"
                + "\n"
                + "Active default network: 100\n"
                + "\n"
                + "Current network preference: \n"
                + "\n"
                + "Current Networks:\n"
                + "  NetworkAgentInfo{network{100}  handle{430209412109}  ni{MOBILE[" + r.rat + "] CONNECTED extra: internet}"
                + "  created=2023-11-02T09:14:27.114Z  Score(Policies : IS_VALIDATED&IS_DEFAULT ; KeepConnected : 0)"
                + "  lp{{InterfaceName: rmnet_data2 LinkAddresses: [ 10.148.61.201/30 ] DnsAddresses: [ " + servers + " ]"
                + " Domains: null MTU: 1500 ServerAddress: /10.148.61.202 TcpBufferSizes: 2097152,6291456,16777216,512000,"
                + "2097152,8388608 Routes: [ 0.0.0.0/0 -> 10.148.61.202 rmnet_data2 mtu 1500,10.148.61.200/30 -> 0.0.0.0"
                + " rmnet_data2 mtu 0 ]}}  nc{[ Transports: CELLULAR Capabilities: SUPL&INTERNET&NOT_RESTRICTED&TRUSTED"
                + "&NOT_VPN&VALIDATED&NOT_ROAMING&FOREGROUND&NOT_CONGESTED&NOT_SUSPENDED&NOT_VCN_MANAGED"
                + " LinkUpBandwidth>=12000Kbps LinkDnBandwidth>=30000Kbps Specifier: <TelephonyNetworkSpecifier"
                + " [mSubId = 1]> SubscriptionIds: {1} UnderlyingNetworks: Null]}  factorySerialNumber=3}\n"
                + "    Requests: REQUEST:3 LISTEN:52 BACKGROUND_REQUEST:0 total:55\n"
                + "\n"
                + "Status for known UIDs:\n"
                + "  UID=2000 blockedReasons=0 allowedReasons=0\n"
                + "\n"
                + "Network Requests:\n"
                + "  uid/pid:1000/1527 activeRequest: null callbackRequest: 1 [NetworkRequest [ REQUEST id=1,"
                + " [ Capabilities: INTERNET&NOT_RESTRICTED&TRUSTED&NOT_VCN_MANAGED Uid: 1000 RequestorUid: 1000"
                + " RequestorPkg: android UnderlyingNetworks: Null] ]]\n";
    }
}

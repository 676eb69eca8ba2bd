#include "app/i18n.h"

#include <array>
#include <atomic>
#include <map>

namespace nuvani::app {
namespace {

constexpr std::array<std::string_view, 4> kLanguages = {"ko", "en", "ja", "zh"};

// Index into kLanguages; Korean until the front end says otherwise.
std::atomic<int> gLanguage{0};

using Texts = std::array<const char*, 4>;

const std::map<std::string_view, Texts>& table() {
    static const std::map<std::string_view, Texts> t = {
    {"n.connected.t", {"폰 데이터로 연결됐어요", "Connected via phone data", "スマホのデータで接続しました", "已通过手机数据连接"}},
    {"n.connected.b", {"%s %s · 인터넷을 바로 쓸 수 있어요.", "%s %s · You're online.", "%s %s · すぐにインターネットを使えます。", "%s %s · 可以上网了。"}},
    {"n.recovered.t", {"다시 연결됐어요", "Reconnected", "再接続しました", "已重新连接"}},
    {"n.recovered.b", {"%s 만에 자동으로 복구했어요.", "Recovered automatically in %s.", "%sで自動的に復旧しました。", "%s内自动恢复。"}},
    {"n.dropped.t", {"연결이 끊겼어요", "Connection lost", "接続が切れました", "连接已断开"}},
    {"n.dropped.b", {"다시 연결되면 자동으로 복구해요. 그동안은 PC의 원래 인터넷을 씁니다.", "It will recover automatically. Meanwhile the PC uses its own internet.", "再接続されると自動で復旧します。その間はPC本来の回線を使います。", "重新连接后会自动恢复。期间电脑使用原有网络。"}},
    {"n.hot.t", {"폰이 뜨거워요", "Your phone is hot", "スマホが熱くなっています", "手机温度过高"}},
    {"n.hot.b", {"%.0f°C · 폰을 보호하려고 속도를 잠시 낮췄어요.", "%.0f°C · Speed is lowered for a while to protect it.", "%.0f°C · 保護のため一時的に速度を下げました。", "%.0f°C · 为保护手机已暂时降低速度。"}},
    {"n.battery.t", {"폰 배터리가 부족해요", "Phone battery is low", "スマホのバッテリー残量が少なくなっています", "手机电量不足"}},
    {"n.battery.b", {"%d%% 남았어요. 충전되는 케이블인지 확인해 주세요.", "%d%% left. Check that the cable charges the phone.", "残り%d%%です。充電できるケーブルか確認してください。", "剩余%d%%。请确认数据线可以充电。"}},
    {"n.cap100.t", {"오늘 기준량을 다 썼어요", "Daily allowance used up", "本日の基準量を使い切りました", "今日额度已用完"}},
    {"n.cap100.saver", {"속도 제한을 피하려고 대용량 백그라운드 다운로드를 막았어요.", "Large background downloads are now blocked to avoid throttling.", "速度制限を避けるため大容量のバックグラウンド通信を止めました。", "为避免限速，已阻止大型后台下载。"}},
    {"n.cap100.nosaver", {"통신사 속도 제한이 걸릴 수 있어요. 데이터 절약을 켜 보세요.", "Your carrier may throttle you. Try turning on Data Saver.", "速度制限がかかる可能性があります。データ節約をオンにしてください。", "运营商可能会限速。建议开启省流量。"}},
    {"n.cap80.t", {"오늘 기준량의 80%를 썼어요", "80% of today's allowance used", "本日の基準量の80%を使いました", "今日额度已用80%"}},
    {"n.cap80.b", {"%.1fGB 중 %.1fGB 사용", "%[2].1f GB of %[1].1f GB used", "%.1fGB中%.1fGB使用", "%.1fGB 中已用 %.1fGB"}},
    {"sec", {"%d초", "%ds", "%d秒", "%d秒"}},
    {"hm", {"%d시간 %d분", "%dh %dm", "%d時間%d分", "%d小时%d分"}},
    {"n.summary.t", {"연결을 마쳤어요", "Session ended", "接続を終了しました", "连接已结束"}},
    {"n.summary.b", {"이번 연결: %s · 평균 %.0f Mbps · %s", "This session: %s · avg %.0f Mbps · %s", "今回: %s · 平均 %.0f Mbps · %s", "本次：%s · 平均 %.0f Mbps · %s"}},
    {"min", {"%d분", "%dm", "%d分", "%d分钟"}},
    {"tray.open", {"Nuvani 열기", "Open Nuvani", "Nuvaniを開く", "打开 Nuvani"}},
    {"tray.connect", {"연결", "Connect", "接続", "连接"}},
    {"tray.disconnect", {"연결 끊기", "Disconnect", "切断", "断开"}},
    {"tray.quit", {"종료", "Quit", "終了", "退出"}},
    {"tray.on", {"Nuvani · 연결됨", "Nuvani · Connected", "Nuvani · 接続中", "Nuvani · 已连接"}},
    {"tray.off", {"Nuvani · 꺼짐", "Nuvani · Off", "Nuvani · オフ", "Nuvani · 已关闭"}},
    {"tray.wait", {"Nuvani · 폰 대기 중", "Nuvani · Waiting for phone", "Nuvani · スマホ待機中", "Nuvani · 等待手机"}},
    };
    return t;
}

std::string trim(std::string s) {
    constexpr const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

void setUILanguage(std::string_view code) {
    for (size_t i = 0; i < kLanguages.size(); ++i) {
        if (kLanguages[i] == code) {
            gLanguage.store(static_cast<int>(i));
            return;
        }
    }
}

std::string uiLanguage() { return std::string(kLanguages[static_cast<size_t>(gLanguage.load())]); }

std::string vtr(std::string_view key, const std::vector<base::FmtArg>& args) {
    const auto& t = table();
    auto it = t.find(key);
    if (it == t.end()) return std::string(key);
    std::string text = it->second[static_cast<size_t>(gLanguage.load())];
    if (!args.empty()) text = base::vformat(text, args);
    return trim(std::move(text));
}

std::string fmtGB(std::uint64_t bytes) {
    constexpr std::uint64_t kGiB = 1073741824, kMiB = 1048576;
    if (bytes < kGiB) return base::strprintf("%.0f MB", static_cast<double>(bytes) / kMiB);
    return base::strprintf("%.2f GB", static_cast<double>(bytes) / kGiB);
}

std::string fmtSecs(std::chrono::duration<double> d) {
    auto secs = static_cast<std::int64_t>(d.count());  // truncates toward zero
    if (secs < 60) return tr("sec", secs);
    if (secs < 3600) return tr("min", secs / 60);
    return tr("hm", secs / 3600, (secs / 60) % 60);
}

}  // namespace nuvani::app

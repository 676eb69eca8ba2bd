/*
 * Speaks the ADB server's socket protocol directly, for device lists, file pushes, shell commands,
 * forwards and a long-running program. Short queries go through adbQuery; the rest builds on
 * HostStream, which offers blocking reads and writes with time limits over a private io_context.
 * HostStream::Open connects, selects the phone when a serial is given and then requests a service,
 * after which the stream speaks that service's own format. The stop callback and Abort may come
 * from other threads, so they set a flag and post the socket's closing to that context.
 * RunningProgram keeps a stream open and reads it on its own thread until the program ends or
 * Close is called.
 */
#include "engine/link/adbclient.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>

#include "base/format.h"
#include "engine/link/adb.h"
#include "base/deadline.h"
#include "engine/link/protocol.h"
#include "platform/files.h"

namespace nuvani::engine {
namespace {

using asio::ip::tcp;

// One request and one reply on a connected socket. The request goes out behind its length in four
// hex digits, as in "000chost:version" for 12 characters; it must stay below 65536 bytes, or a
// fifth digit would break the framing.
asio::awaitable<base::Result<std::string>> exchange(tcp::socket& s, std::string request) {
    std::string framed = base::strprintf("%04x", request.size()) + request;
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(framed), base::asTuple);
    if (ec) co_return ioError("adb: write request", ec);
    char status[4];
    auto [ec1, n1] = co_await asio::async_read(s, asio::buffer(status), base::asTuple);
    if (ec1) co_return ioError("adb: read status", ec1);
    char lenText[4];
    auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(lenText), base::asTuple);
    if (ec2) co_return ioError("adb: read length", ec2);
    std::uint32_t len = 0;
    for (char c : lenText) {
        // Hex digits of either case are taken, so "001a" gives 26; four of them cap the payload at
        // 65535 bytes.
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) co_return base::errorf("adb: reply length %q: invalid syntax", std::string(lenText, 4));
        len = len * 16 + static_cast<std::uint32_t>(d);
    }
    std::string payload(len, '\0');
    auto [ec3, n3] = co_await asio::async_read(s, asio::buffer(payload), base::asTuple);
    if (ec3) co_return ioError("adb: read payload", ec3);
    // Judged only after the payload is read, because a failure has the same layout and carries its
    // reason there.
    if (std::string_view(status, 4) == "OKAY") co_return payload;
    co_return base::errorf("adb: %s", payload);
}

// Connecting and exchanging have separate limits, so a server that accepts slowly does not use up
// the time for its answer. The socket lives in this coroutine and closes when it ends.
asio::awaitable<base::Result<std::string>> query(std::string request, tcp::endpoint server) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto connect = [](tcp::socket& s, tcp::endpoint ep) -> asio::awaitable<std::error_code> {
        auto [ec] = co_await s.async_connect(ep, base::asTuple);
        co_return ec;
    };
    auto c = co_await base::withTimeout(connect(s, server), QueryConnectLimit);
    // An empty result means the limit passed; it becomes an ordinary timed_out code, so both kinds
    // of failure take the same path.
    std::error_code ec = c ? *c : make_error_code(asio::error::timed_out);
    if (ec) co_return ioError("adb: connect", ec);
    auto r = co_await base::withTimeout(exchange(s, std::move(request)), QueryExchangeLimit);
    if (!r) co_return ioError("adb: exchange", make_error_code(asio::error::timed_out));
    co_return std::move(*r);
}

// Has no '\n', unlike isSpace in adb.cpp: parseDevices has already split the text into lines.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

tcp::endpoint adbServerEndpoint() {
    int port = DefaultADBServerPort;
    if (const char* p = std::getenv("ANDROID_ADB_SERVER_PORT"); p && *p) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        // The whole value must be a number in port range: "5038" is used, while "5038x", "0" and
        // "70000" leave the default.
        if (*end == '\0' && v > 0 && v <= 65535) port = static_cast<int>(v);
    }
    return {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
}

base::Result<std::string> adbQuery(const std::string& request) { return adbQuery(request, adbServerEndpoint()); }

// Blocks the calling thread. The coroutine refers to this frame's variables, which holds because
// io.run() returns only when its work is done.
base::Result<std::string> adbQuery(const std::string& request, const tcp::endpoint& server) {
    asio::io_context io;
    std::optional<base::Result<std::string>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { out.emplace(co_await query(request, server)); },
        asio::detached);
    io.run();
    // Stays empty when the coroutine ended without storing a result, for instance through an
    // exception, which `detached` drops.
    if (!out) return base::Error::New("adb: query did not finish");
    return std::move(*out);
}

// Serves both the server's reply and the tool's output. "R5X device usb:1-1 model:Pixel_7" gives
// serial "R5X", state "device" and model "Pixel 7"; other properties are ignored.
std::vector<Device> parseDevices(std::string_view text) {
    std::vector<Device> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        // A last line without a line end counts too; start then moves past the end and stops the
        // loop.
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        start = nl + 1;

        std::vector<std::string_view> fields;
        for (std::size_t i = 0; i < line.size();) {
            while (i < line.size() && isBlank(line[i])) ++i;
            std::size_t j = i;
            while (j < line.size() && !isBlank(line[j])) ++j;
            if (j > i) fields.push_back(line.substr(i, j - i));
            i = j;
        }
        // The tool's heading and its "* daemon" notices have two or more words as well, so they
        // must be dropped by their beginning.
        if (fields.size() < 2 || line.starts_with("List of") || line.starts_with("*")) continue;
        Device d{std::string(fields[0]), std::string(fields[1]), ""};
        for (std::size_t i = 2; i < fields.size(); ++i) {
            if (fields[i].size() > 5 && fields[i].starts_with("model:")) {
                d.Model = std::string(fields[i].substr(6));
                // adb writes underscores in place of the spaces in a model name.
                for (char& c : d.Model)
                    if (c == '_') c = ' ';
            }
        }
        out.push_back(std::move(d));
    }
    return out;
}

// A poll that meets a dead server restarts it once, then asks the tool itself.
base::Result<std::vector<Device>> ADB::DevicesFast() {
    // An empty list is an answer and returns at once. A refusal counts like a dead server, since
    // adbQuery turns both into an error.
    if (auto r = adbQuery(DevicesRequest)) return parseDevices(*r);
    (void)run(StartServerLimit, {"start-server"});
    if (auto r = adbQuery(DevicesRequest)) return parseDevices(*r);
    return Devices();
}

}  // namespace nuvani::engine

namespace nuvani::engine {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Runs one operation on a private io_context until it finished or `limit` passed; nullopt then.
template <class T>
std::optional<T> runFor(asio::io_context& io, asio::awaitable<T> op, std::chrono::milliseconds limit) {
    // The outer optional says whether the coroutine got to its end, the inner one whether it did
    // so before the limit.
    std::optional<std::optional<T>> out;
    // A context that ran out of work stays stopped; without restart() the run() of each later
    // operation would return at once.
    io.restart();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { out.emplace(co_await base::withTimeout(std::move(op), limit)); },
        asio::detached);
    io.run();
    if (!out || !*out) return std::nullopt;
    return std::move(**out);
}

// Lowest byte first, whatever the PC's byte order: 300 is 0x12c and becomes 2c 01 00 00.
std::string le32(std::uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
}

// The caller must have checked that four bytes exist from `at` on. The cast to unsigned char keeps
// a byte such as 0x90 from being sign-extended into the higher ones.
std::uint32_t readLe32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// Sync requests carry a four-letter id and a binary length, not the hex length of host requests:
// STAT for "/data" is "STAT", 05 00 00 00, "/data".
std::string syncRequest(std::string_view id, std::string_view body) {
    return std::string(id) + le32(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// Has no limit on the number of digits; the callers pass exactly four. "000c" gives 12.
std::optional<std::uint32_t> parseHexLength(std::string_view t) {
    std::uint32_t len = 0;
    for (char c : t) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        len = len * 16 + static_cast<std::uint32_t>(d);
    }
    return len;
}

// The server's answer to a request: OKAY, or FAIL with its reason as the error.
base::Error readStatus(HostStream& s, const std::string& what) {
    auto st = s.ReadExactly(4);
    if (!st) return base::errorf("adb %s: %w", what, st.error());
    // OKAY has nothing behind it that belongs to the status, so the stream now stands at the
    // service's own data.
    if (*st == "OKAY") return {};
    if (*st != "FAIL") return base::errorf("adb %s: reply %q: not OKAY or FAIL", what, *st);
    auto len = s.ReadExactly(4);
    if (!len) return base::errorf("adb %s: %w", what, len.error());
    auto n = parseHexLength(*len);
    if (!n || *n > 64 * 1024) return base::errorf("adb %s: reply length %q: invalid syntax", what, *len);
    auto msg = s.ReadExactly(*n);
    if (!msg) return base::errorf("adb %s: %w", what, msg.error());
    return base::errorf("adb %s: %s", what, *msg);
}

// Reads the status only. What follows it stays in the stream for the caller, such as the second
// answer to a forward.
base::Error request(HostStream& s, const std::string& req) {
    if (auto err = s.Write(base::strprintf("%04x", req.size()) + req)) return base::errorf("adb %s: %w", req, err);
    return readStatus(s, req);
}

}  // namespace

// Kept on the heap so that its address holds while the HostStream is handed on: the stop callback
// and posted handlers keep a raw pointer to it. onStop is declared last and so destroyed first,
// and the socket goes before its context.
struct HostStream::Impl {
    asio::io_context io;
    tcp::socket sock{io};
    std::atomic<bool> stopped{false};
    std::optional<std::stop_callback<std::function<void()>>> onStop;

    // Asked before an operation, because a close posted between two runs has not taken effect yet,
    // and again after it, so that a cancelled one reports "cancelled" and not the socket error
    // that the closing caused.
    base::Error check(const char* op) const {
        if (stopped) return base::errorf("%s: cancelled", op);
        return {};
    }
};

HostStream::HostStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HostStream::~HostStream() {
    // The stop callback goes first: it must not post to a context that is going away.
    impl_->onStop.reset();
    Close();
}

// Touches the socket directly, so it belongs to the thread that uses the stream, with no read or
// write under way; from another thread Abort() is the way. Errors are dropped, which makes a
// second call harmless.
void HostStream::Close() {
    std::error_code ec;
    impl_->sock.shutdown(tcp::socket::shutdown_both, ec);
    impl_->sock.close(ec);
}

// May be called while another thread is inside a read or write: the posted handler runs in that
// thread's io.run() and closing the socket ends the operation. With none under way, the flag makes
// the next one fail.
void HostStream::Abort() {
    Impl* raw = impl_.get();
    raw->stopped = true;
    asio::post(raw->io, [raw] {
        std::error_code ec;
        raw->sock.close(ec);
    });
}

// `bytes` is not copied, which is enough because the call returns only after the operation has
// finished or been given up.
base::Error HostStream::Write(std::string_view bytes, std::chrono::milliseconds limit) {
    if (auto e = impl_->check("write")) return e;
    auto op = [](tcp::socket& s, std::string_view b) -> asio::awaitable<std::error_code> {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(b), base::asTuple);
        co_return ec;
    };
    auto r = runFor(impl_->io, op(impl_->sock, bytes), limit);
    if (auto e = impl_->check("write")) return e;
    if (!r) return base::Error(std::make_shared<HostTimeout>("write"));
    if (*r) return ioError("write", *r);
    return {};
}

// Returns exactly n bytes or an error. What arrived before a time-out is dropped and the position
// in the protocol is lost with it, so the callers give the exchange up.
base::Result<std::string> HostStream::ReadExactly(std::size_t n, std::chrono::milliseconds limit) {
    if (auto e = impl_->check("read")) return e;
    std::string buf(n, '\0');
    auto op = [](tcp::socket& s, std::string& b) -> asio::awaitable<std::error_code> {
        auto [ec, got] = co_await asio::async_read(s, asio::buffer(b), base::asTuple);
        co_return ec;
    };
    auto r = runFor(impl_->io, op(impl_->sock, buf), limit);
    if (auto e = impl_->check("read")) return e;
    // A type of its own, so that a caller can tell a time-out from a broken stream, as drain()
    // does.
    if (!r) return base::Error(std::make_shared<HostTimeout>("read"));
    if (*r == asio::error::eof) return base::errorf("read: the stream ended before %d bytes", n);
    if (*r) return ioError("read", *r);
    return buf;
}

// Returns as soon as some bytes are there, at most `max`. An empty string means that the other
// side closed the stream, so `max` must be above zero for that sign to hold.
base::Result<std::string> HostStream::ReadSome(std::size_t max, std::chrono::milliseconds limit) {
    if (auto e = impl_->check("read")) return e;
    std::string buf(max, '\0');
    auto op = [](tcp::socket& s, std::string& b) -> asio::awaitable<std::pair<std::error_code, std::size_t>> {
        auto [ec, got] = co_await s.async_read_some(asio::buffer(b), base::asTuple);
        co_return std::pair{ec, got};
    };
    auto r = runFor(impl_->io, op(impl_->sock, buf), limit);
    if (auto e = impl_->check("read")) return e;
    if (!r) return base::Error(std::make_shared<HostTimeout>("read"));
    if (r->first == asio::error::eof) return std::string();
    if (r->first) return ioError("read", r->first);
    buf.resize(r->second);
    return buf;
}

// The order is fixed: connect, select the phone, then ask for the service, each step confirmed
// before the next. An empty serial stays with the server itself, and an empty service leaves the
// first request to the caller.
base::Result<std::unique_ptr<HostStream>> HostStream::Open(const AdbTarget& target, const std::string& service,
                                                           std::chrono::milliseconds limit) {
    auto impl = std::make_unique<Impl>();
    Impl* raw = impl.get();
    if (target.stop.stop_requested()) return base::Error::New("adb: cancelled");
    // If the stop was requested since the check above, the callback runs right here. Impl already
    // exists in full, so the flag is set and the check after the connect catches it.
    raw->onStop.emplace(target.stop, std::function<void()>([raw] {
        raw->stopped = true;
        asio::post(raw->io, [raw] {
            std::error_code ec;
            raw->sock.close(ec);
        });
    }));
    auto connect = [](tcp::socket& s, tcp::endpoint ep) -> asio::awaitable<std::error_code> {
        auto [ec] = co_await s.async_connect(ep, base::asTuple);
        co_return ec;
    };
    auto c = runFor(raw->io, connect(raw->sock, target.server), std::min(limit, QueryConnectLimit * 4));
    if (raw->stopped) return base::Error::New("adb: connect: cancelled");
    if (!c) return base::Error::New("adb: connect: timeout");
    if (*c) return base::errorf("adb: %w", ioError("connect to the adb server", *c));
    std::unique_ptr<HostStream> s(new HostStream(std::move(impl)));
    if (!target.serial.empty()) {
        // After this is accepted, the server passes the rest of the connection on to that phone.
        if (auto err = request(*s, "host:transport:" + target.serial)) return err;
    }
    if (!service.empty()) {
        if (auto err = request(*s, service)) return err;
    }
    return s;
}

// ---- sync ----

base::Result<RemoteFile> syncStat(HostStream& sync, const std::string& path) {
    // The reply is 16 bytes: the id, then mode, size and time as 32-bit numbers at offsets 4, 8
    // and 12.
    if (auto err = sync.Write(syncRequest("STAT", path))) return base::errorf("sync stat %s: %w", path, err);
    auto r = sync.ReadExactly(16);
    if (!r) return base::errorf("sync stat %s: %w", path, r.error());
    if (r->substr(0, 4) != "STAT") return base::errorf("sync stat %s: reply %q", path, r->substr(0, 4));
    return RemoteFile{readLe32(*r, 4), readLe32(*r, 8), readLe32(*r, 12)};
}

// Reads entries until DONE and leaves the stream ready for another sync request, which
// pushVersioned relies on. After an error the stream stands at an unknown place.
base::Result<std::vector<RemoteEntry>> syncList(HostStream& sync, const std::string& dir) {
    if (auto err = sync.Write(syncRequest("LIST", dir))) return base::errorf("sync list %s: %w", dir, err);
    std::vector<RemoteEntry> out;
    // A folder of many thousand files is no folder this program keeps its files in.
    for (int i = 0; i < 100'000; ++i) {
        // DONE comes in a record of the same 20 bytes as an entry, so reading it whole leaves
        // nothing behind for the next reply.
        auto h = sync.ReadExactly(20);
        if (!h) return base::errorf("sync list %s: %w", dir, h.error());
        std::string_view id = std::string_view(*h).substr(0, 4);
        if (id == "DONE") return out;
        if (id != "DENT") return base::errorf("sync list %s: reply %q", dir, std::string(id));
        std::uint32_t len = readLe32(*h, 16);
        // Checked before the read, so that a damaged length does not lead to a huge buffer.
        if (len > 1024) return base::errorf("sync list %s: name of %d bytes", dir, len);
        auto name = sync.ReadExactly(len);
        if (!name) return base::errorf("sync list %s: %w", dir, name.error());
        if (*name != "." && *name != "..")
            out.push_back({*name, RemoteFile{readLe32(*h, 4), readLe32(*h, 8), readLe32(*h, 12)}});
    }
    return base::errorf("sync list %s: too many entries", dir);
}

// Sends SEND, the data in pieces, then DONE, and waits for one answer to the whole. The overall
// deadline is shared by all steps.
base::Error syncSend(HostStream& sync, const std::string& path, std::uint32_t mode, std::string_view data,
                     std::uint32_t mtime) {
    const auto deadline = Clock::now() + PushLimit;
    auto left = [&] {
        auto l = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A step gets at most HostStepLimit, and at least 1 ms even when the deadline has passed,
        // so its limit is never zero or negative.
        return std::max(std::chrono::milliseconds(1), std::min(l, HostStepLimit));
    };
    // The mode is written in decimal after a comma: 0755 becomes "493".
    std::string spec = path + "," + std::to_string(mode);
    if (auto err = sync.Write(syncRequest("SEND", spec), left())) return base::errorf("push %s: %w", path, err);
    // Empty data sends no DATA at all and still makes a file. The last piece is whatever remains,
    // as substr stops at the end.
    for (std::size_t off = 0; off < data.size(); off += SyncDataMax) {
        std::string_view piece = data.substr(off, SyncDataMax);
        if (Clock::now() >= deadline) return base::errorf("push %s: timeout", path);
        if (auto err = sync.Write(syncRequest("DATA", piece), left()))
            return base::errorf("push %s: %d of %d bytes sent: %w", path, off, data.size(), err);
    }
    // In DONE the number after the id is the file's modification time, not a length.
    if (auto err = sync.Write("DONE" + le32(mtime), left())) return base::errorf("push %s: %w", path, err);
    auto st = sync.ReadExactly(8, left());
    if (!st) return base::errorf("push %s: %w", path, st.error());
    std::string_view id = std::string_view(*st).substr(0, 4);
    if (id == "OKAY") return {};
    if (id != "FAIL") return base::errorf("push %s: reply %q", path, std::string(id));
    // The reason is cut to 4096 bytes, and if even that cannot be read the push still fails, with
    // "(no reason)".
    std::uint32_t len = std::min<std::uint32_t>(readLe32(*st, 4), 4096);
    auto msg = sync.ReadExactly(len, left());
    return base::errorf("push %s: %s", path, msg ? *msg : std::string("(no reason)"));
}

// Lists the folder first, and from that one list decides both whether to send and what to remove.
// Sending and checking share one sync stream; the removal needs a shell connection of its own.
base::Result<PushOutcome> pushVersioned(const AdbTarget& target, const std::string& local, const std::string& dir,
                                        const std::string& name, const std::string& oldPrefix) {
    const std::string remote = dir + "/" + name;
    auto data = platform::readFile(local);
    if (!data) return base::errorf("push %s: %w", remote, data.error());
    auto sync = HostStream::Open(target, "sync:");
    if (!sync) return base::errorf("push %s: %w", remote, sync.error());
    auto list = syncList(**sync, dir);
    if (!list) return list.error();
    PushOutcome out;
    std::vector<std::string> stale{"rm", "-f", "--"};
    bool same = false;
    for (const auto& e : *list) {
        // Contents are not compared: name, size and the owner's execute bit decide, so a new build
        // must differ in name or size to be sent. The file of this name never joins the stale
        // ones, even when it is about to be replaced.
        if (e.name == name) same = e.file.size == data->size() && (e.file.mode & 0100) != 0;
        else if (!oldPrefix.empty() && e.name.starts_with(oldPrefix)) stale.push_back(dir + "/" + e.name);
    }
    if (!same) {
        // Written whole by the sync service; a cut transfer leaves another size and is redone.
        auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        if (auto err = syncSend(**sync, remote, 0755, *data, static_cast<std::uint32_t>(now.count()))) return err;
        // Asks the phone for the size it really holds, so a success here does not rest on the
        // service's OKAY alone.
        auto st = syncStat(**sync, remote);
        if (!st) return st.error();
        if (st->size != data->size())
            return base::errorf("push %s: the phone has %d of %d bytes", remote, st->size, data->size());
        out.pushed = true;
    }
    (*sync)->Write(syncRequest("QUIT", ""));
    (*sync)->Close();
    // The list begins with the three words of the rm command itself, so only a fourth entry is a
    // file to remove.
    if (stale.size() > 3) {
        // Older versions cost the phone's storage only: a failure to remove them is no failure here.
        auto r = adbShell(target, stale);
        // The three words are skipped again, leaving just the paths. `removed` stays empty unless
        // rm reported success.
        if (r && r->exitStatus == 0) out.removed.assign(stale.begin() + 3, stale.end());
    }
    return out;
}

// ---- shell ----

std::string shellQuote(std::string_view arg) {
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Every argument is quoted, so pipes and wildcards do not work here. A command that fails on the
// phone is still a result, with its exitStatus; an error means that the exchange itself failed.
base::Result<ShellOutcome> adbShell(const AdbTarget& target, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) {
    std::string line;
    for (const auto& a : args) {
        if (!line.empty()) line += ' ';
        line += shellQuote(a);
    }
    const std::string what = joinMasked(args);
    auto s = HostStream::Open(target, "shell,v2,raw:" + line);
    if (!s) return base::errorf("adb shell %s: %w", what, s.error());
    const auto deadline = Clock::now() + limit;
    ShellOutcome out;
    constexpr std::size_t OutputMax = 1 << 20;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return base::errorf("adb shell %s: timeout", what);
        // Each packet starts with one byte for its kind and four for its length: 01 05 00 00 00
        // announces five bytes of standard output.
        auto h = (*s)->ReadExactly(5, left);
        if (!h) return base::errorf("adb shell %s: %w", what, h.error());
        int id = static_cast<unsigned char>((*h)[0]);
        std::uint32_t len = readLe32(*h, 1);
        if (len > OutputMax) return base::errorf("adb shell %s: packet of %d bytes", what, len);
        auto body = (*s)->ReadExactly(len, left);
        if (!body) return base::errorf("adb shell %s: %w", what, body.error());
        // Beyond the cap output is read but not kept, so the command can still reach its exit
        // packet. The size is checked before adding, so the text may pass the cap by one packet.
        if (id == 1 && out.out.size() < OutputMax) out.out += *body;
        else if (id == 2 && out.err.size() < OutputMax) out.err += *body;
        else if (id == 3 && !body->empty()) {
            out.exitStatus = static_cast<unsigned char>((*body)[0]);
            return out;
        }
    }
}

// "arm64-v8a,armeabi-v7a\n" gives two names in the phone's order, which StartAgent takes as the
// order of preference. Repeated separators add no empty names.
std::vector<std::string> parseAbiList(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ',' || c == '\n' || c == '\r' || c == ' ' || c == '\t') {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has no certain content, so it is cleared before the next name.
            cur.clear();
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            cur += c;
        } else {
            // Not an ABI name: the whole answer is not what getprop prints.
            return {};
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

base::Result<std::vector<std::string>> readAbiList(const AdbTarget& target) {
    auto r = adbShell(target, {"getprop", "ro.product.cpu.abilist"});
    if (!r) return r.error();
    auto abis = parseAbiList(r->out);
    // The output alone decides, not the exit status. The quoted part is cut to 200 characters to
    // keep the error readable.
    if (abis.empty()) return base::errorf("ro.product.cpu.abilist: no ABI in %q", r->out.substr(0, 200));
    return abis;
}

// ---- forwards ----

namespace {

// Reads a text behind its four hex digits: "0005" and "34567" give "34567".
base::Result<std::string> readLengthPrefixed(HostStream& s, const std::string& what) {
    auto len = s.ReadExactly(4);
    if (!len) return base::errorf("adb %s: %w", what, len.error());
    auto n = parseHexLength(*len);
    if (!n || *n > 4096) return base::errorf("adb %s: reply length %q: invalid syntax", what, *len);
    auto body = s.ReadExactly(*n);
    if (!body) return base::errorf("adb %s: %w", what, body.error());
    return *body;
}

}  // namespace

base::Result<int> forwardAbstract(const AdbTarget& target, const std::string& name) {
    AdbTarget server = target;
    // Without a serial, Open does not switch the connection to the phone: forwards are kept by the
    // server, and the request names the phone itself.
    server.serial.clear();
    auto s = HostStream::Open(server, "");
    if (!s) return s.error();
    const std::string req = "host-serial:" + target.serial + ":forward:tcp:0;localabstract:" + name;
    // The server answers twice: once for the request, once for the forward itself.
    if (auto err = request(**s, req)) return err;
    if (auto err = readStatus(**s, "forward")) return err;
    auto port = readLengthPrefixed(**s, "forward");
    if (!port) return port.error();
    int p = 0;
    bool ok = !port->empty() && port->size() <= 5;
    for (char c : *port) {
        if (c < '0' || c > '9') ok = false;
        else p = p * 10 + (c - '0');
    }
    // The port is the only handle for taking the forward down again, so anything but a number from
    // 1 to 65535 is an error.
    if (!ok || p == 0 || p > 65535) return base::errorf("adb forward: port %q: invalid syntax", *port);
    return p;
}

// Best effort: a failure at any step just returns. It opens a connection of its own, so
// target.stop must not be requested already, or nothing is sent.
void removeForward(const AdbTarget& target, int port) {
    AdbTarget server = target;
    server.serial.clear();
    auto s = HostStream::Open(server, "");
    if (!s) return;
    if (request(**s, "host-serial:" + target.serial + ":killforward:tcp:" + std::to_string(port))) return;
    (void)readStatus(**s, "killforward");
}

// ---- a program on a long-lived stream ----

RunningProgram::RunningProgram(std::unique_ptr<HostStream> stream) : stream_(std::move(stream)) {
    // Started in the body, when the mutex, the condition variable and the buffers that drain()
    // uses are already built.
    reader_ = std::thread([this] { drain(); });
}

// Close comes first so that a read under way ends; the join must finish before the stream and the
// buffers are destroyed.
RunningProgram::~RunningProgram() {
    Close();
    if (reader_.joinable()) reader_.join();
}

// Returns at once without waiting for the reader. Abort is used because the reader thread may be
// inside a read on this stream.
void RunningProgram::Close() { stream_->Abort(); }

// Runs on the reader thread and is the only reader of the stream. It gathers text in partial_,
// moves finished lines to lines_ and drops the oldest beyond KeptLines.
void RunningProgram::drain() {
    constexpr std::size_t KeptLines = 20;
    while (true) {
        auto r = stream_->ReadSome(4096, std::chrono::seconds(1));
        // A silent second is no end: the program may have nothing to say. Other errors and an
        // empty read both count as the end.
        if (!r && r.error().find<HostTimeout>()) continue;
        // Taken only after the read, so Ended and LastLines never wait for the program to write
        // something.
        std::lock_guard lk(mu_);
        if (!r || r->empty()) {
            // Last words without a line end are kept too, as they often tell why the program
            // stopped.
            if (!partial_.empty()) lines_.push_back(std::move(partial_));
            ended_ = true;
            cv_.notify_all();
            return;
        }
        partial_ += *r;
        std::size_t nl;
        // Also cuts a text that has no line end once it grows past ProgramLineMax, so partial_
        // cannot grow without bound.
        while ((nl = partial_.find('\n')) != std::string::npos || partial_.size() > ProgramLineMax) {
            std::size_t cut = nl == std::string::npos ? ProgramLineMax : nl;
            std::string l = partial_.substr(0, cut);
            // A found line end is removed along with its line; at a forced cut there is none, so
            // only the cut part goes.
            partial_.erase(0, nl == std::string::npos ? cut : cut + 1);
            if (!l.empty() && l.back() == '\r') l.pop_back();
            lines_.push_back(std::move(l));
            if (lines_.size() > KeptLines) lines_.pop_front();
        }
    }
}

bool RunningProgram::Ended(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    // Returns as soon as the end is seen, or false after `wait`; a wait of zero just asks for the
    // present state.
    return cv_.wait_for(lk, wait, [this] { return ended_; });
}

std::vector<std::string> RunningProgram::LastLines() const {
    std::lock_guard lk(mu_);
    return {lines_.begin(), lines_.end()};
}

// Starts the program, hands it the secret and reads until its "ready" line. On success the stream
// moves into the RunningProgram; on failure it is closed on the way out, which ends the program.
base::Result<std::unique_ptr<RunningProgram>> startProgram(const AdbTarget& target, const std::vector<std::string>& args,
                                                           const std::string& secret,
                                                           std::chrono::milliseconds readyLimit) {
    std::string line;
    for (const auto& a : args) {
        if (!line.empty()) line += ' ';
        line += shellQuote(a);
    }
    // Errors name the program only, without its arguments.
    const std::string what = args.empty() ? std::string() : args[0];
    // Applied to the program's own words before they enter an error, in case it repeats the secret
    // it was given.
    auto mask = [&](std::string text) {
        if (secret.empty()) return text;
        for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 1))
            text.replace(pos, secret.size(), TokenMask);
        return text;
    };
    // exec: gives the program the stream itself as its input and output, with no shell
    // protocol between: closing the stream is the program's end.
    auto s = HostStream::Open(target, "exec:" + line);
    if (!s) return base::errorf("start %s: %w", what, s.error());
    // The line end tells the program where the secret stops, since its input stays open
    // afterwards.
    if (auto err = (*s)->Write(secret + "\n")) return base::errorf("start %s: %w", what, err);
    // Counted from here, so connecting to the server does not shorten the program's own time.
    const auto deadline = Clock::now() + readyLimit;
    std::string pending;
    std::string last;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return base::errorf("start %s: no \"ready\" within %d ms%s", what, readyLimit.count(),
                                                   last.empty() ? std::string() : ": " + mask(last));
        auto r = (*s)->ReadSome(4096, left);
        if (!r) return base::errorf("start %s: %w", what, r.error());
        if (r->empty()) {
            if (!pending.empty()) last = pending;
            return base::errorf("start %s: it ended before it was ready%s", what,
                                last.empty() ? std::string() : ": " + mask(last));
        }
        // Reads do not follow lines: "rea" and "dy\n" may come apart, so text is gathered until a
        // line end shows up.
        pending += *r;
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string l = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!l.empty() && l.back() == '\r') l.pop_back();
            // "ready" must stand alone or be followed by a space: "ready 1" counts, "readying"
            // does not.
            if (l == "ready" || l.starts_with("ready ")) return std::make_unique<RunningProgram>(std::move(*s));
            if (!l.empty()) last = l;
        }
        if (pending.size() > ProgramLineMax) {
            // An overlong text without a line end is given up, with its first 200 characters kept
            // for the error.
            last = pending.substr(0, 200);
            pending.clear();
        }
    }
}

}  // namespace nuvani::engine

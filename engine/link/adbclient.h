// The ADB server's host protocol: the device list polled twice a second (one local TCP exchange
// instead of a process per poll), and what running a pushed program on the phone needs: the
// sync service's push, a shell command with its exit status, a long-lived stream that starts a
// program and ends it when closed, and forwards to abstract sockets.
//
// Every call here blocks its thread until done, its time limit passed or its stop token was
// requested, whichever comes first; callers on an event loop run them on a worker. Failures are
// errors whose text says which step failed and why, with the cause kept.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/link/adb_api.h"

namespace nuvani::engine {

inline constexpr const char* DevicesRequest = "host:devices-l";
inline constexpr int DefaultADBServerPort = 5037;
inline constexpr std::chrono::milliseconds QueryConnectLimit{500};
inline constexpr std::chrono::milliseconds QueryExchangeLimit{2000};

// 127.0.0.1 and the server's port. The port honours ANDROID_ADB_SERVER_PORT as the adb tool
// does, so a private server (as the tests run) is the one both paths talk to.
asio::ip::tcp::endpoint adbServerEndpoint();

// One request to the server's host service: the payload of an OKAY reply, or "adb: <reason>"
// for FAIL, or the I/O error of a connect, short read or deadline.
base::Result<std::string> adbQuery(const std::string& request);
base::Result<std::string> adbQuery(const std::string& request, const asio::ip::tcp::endpoint& server);

// adb's device list, from the server's payload or from "adb devices -l": header lines,
// notices ("* daemon started") and lines of one field are skipped.
std::vector<Device> parseDevices(std::string_view text);

// ---- one device through the server ----

// Which server, which device, and the request that cancels everything done for it.
struct AdbTarget {
    asio::ip::tcp::endpoint server;
    std::string serial;
    std::stop_token stop;
};

inline constexpr std::chrono::milliseconds HostStepLimit{10'000};
inline constexpr std::chrono::milliseconds PushLimit{120'000};
// The sync service's largest DATA piece.
inline constexpr std::size_t SyncDataMax = 64 * 1024;

// The error node of a read or write that ran out of time (the stream itself may still be fine).
struct HostTimeout : base::ErrorNode {
    std::string op;
    explicit HostTimeout(std::string o) : op(std::move(o)) {}
    std::string text() const override { return op + ": timeout"; }
};

// One connection to the server switched to the device ("host:transport:SERIAL"), then carrying
// one service's stream. Each read or write has its own time limit; a stop request closes the
// connection at once from any thread, failing the call that waits. One thread at a time.
class HostStream {
public:
    static base::Result<std::unique_ptr<HostStream>> Open(const AdbTarget& target, const std::string& service,
                                                          std::chrono::milliseconds limit = HostStepLimit);
    ~HostStream();
    HostStream(const HostStream&) = delete;
    HostStream& operator=(const HostStream&) = delete;

    base::Error Write(std::string_view bytes, std::chrono::milliseconds limit = HostStepLimit);
    base::Result<std::string> ReadExactly(std::size_t n, std::chrono::milliseconds limit = HostStepLimit);
    // Up to `max` bytes as they come; empty at the stream's end.
    base::Result<std::string> ReadSome(std::size_t max, std::chrono::milliseconds limit = HostStepLimit);
    // Ends the stream: on the phone, the service's end (a program run from it gets SIGHUP).
    // From the thread that uses the stream.
    void Close();
    // The same from any thread: a call waiting on the stream fails at once.
    void Abort();

private:
    struct Impl;
    explicit HostStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A file on the device as the sync service's STAT reports it; mode 0: no such file.
struct RemoteFile {
    std::uint32_t mode = 0;
    std::uint32_t size = 0;
    std::uint32_t mtime = 0;
    bool exists() const { return mode != 0; }
};

struct RemoteEntry {
    std::string name;
    RemoteFile file;
};

base::Result<RemoteFile> syncStat(HostStream& sync, const std::string& path);
base::Result<std::vector<RemoteEntry>> syncList(HostStream& sync, const std::string& dir);
// SEND of `data` as `path` with permission bits `mode`, in DATA pieces, then DONE with `mtime`;
// the device's OKAY or FAIL decides.
base::Error syncSend(HostStream& sync, const std::string& path, std::uint32_t mode, std::string_view data,
                     std::uint32_t mtime);

// What pushVersioned did.
struct PushOutcome {
    bool pushed = false;   // false: the same file was there already
    std::vector<std::string> removed;  // older versions taken away
};

// Puts the local file `local` at `dir`/`name` (executable), unless a file of that name and the
// same size is there already, and removes the other files in `dir` whose names begin with
// `oldPrefix` (earlier versions). The name carries the version, so a same-named file of the same
// size is that version; a push cut short leaves another size and is pushed again.
base::Result<PushOutcome> pushVersioned(const AdbTarget& target, const std::string& local, const std::string& dir,
                                        const std::string& name, const std::string& oldPrefix);

// A shell command's outcome through the shell protocol: stdout and stderr apart, exit status.
struct ShellOutcome {
    std::string out;
    std::string err;
    int exitStatus = -1;
};

// Runs an argument vector (each argument quoted for the device's shell, so none is taken apart
// or expanded there) with "shell,v2,raw:".
base::Result<ShellOutcome> adbShell(const AdbTarget& target, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit = HostStepLimit);

// One argument in single quotes as the device's shell reads it.
std::string shellQuote(std::string_view arg);

// ro.product.cpu.abilist as a list, most preferred first; an empty answer is an error.
base::Result<std::vector<std::string>> readAbiList(const AdbTarget& target);
std::vector<std::string> parseAbiList(std::string_view getpropOutput);

// "adb forward tcp:0 localabstract:NAME": the local port the server chose.
base::Result<int> forwardAbstract(const AdbTarget& target, const std::string& name);
// Failures are ignored: the forward ends with the server or the device anyway.
void removeForward(const AdbTarget& target, int port);

// A program started on the phone from a long-lived "exec:" stream: it got its secret as the
// first line of its standard input and said "ready". Its output (its log: exec: carries stderr
// too) is read on a thread of this object's own, so that the program never stalls on a full
// stream, and its last lines kept. Closing the stream (Close, this object's end, the target's
// stop request, a cable pull, the server's end) ends the program: its input ends and it gets
// SIGHUP. Any thread.
class RunningProgram {
public:
    explicit RunningProgram(std::unique_ptr<HostStream> stream);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // Whether the program's stream has ended, waiting at most `wait` for it.
    bool Ended(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // Its last output lines, oldest first.
    std::vector<std::string> LastLines() const;
    void Close();

private:
    void drain();

    std::unique_ptr<HostStream> stream_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;
    std::deque<std::string> lines_;
    std::string partial_;
    std::thread reader_;
};

inline constexpr std::size_t ProgramLineMax = 4096;

// Starts `args` on the device, writes `secret` and a newline to its standard input (never on
// its command line), and reads its output until a line "ready" (or "ready WHERE") within
// `readyLimit`. A program
// that ends first (cannot run, wrong ABI, refused the secret) gives an error with its last
// output line, the secret masked.
base::Result<std::unique_ptr<RunningProgram>> startProgram(const AdbTarget& target, const std::vector<std::string>& args,
                                                           const std::string& secret,
                                                           std::chrono::milliseconds readyLimit);

}  // namespace nuvani::engine

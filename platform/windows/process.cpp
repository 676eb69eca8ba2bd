#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "base/format.h"
#include "platform/lookpath.h"
#include "platform/windows/process.h"
#include "platform/windows/win.h"

namespace nuvani::platform {

namespace win {

std::wstring commandLine(const std::vector<std::wstring>& argv) {
    std::wstring line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::wstring& a = argv[i];
        if (i > 0) line += L' ';
        if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
            line += a;
            continue;
        }
        // Inside quotes, backslashes are literal unless they come before a quote: then each one
        // is doubled and the quote escaped. Backslashes at the end come before the closing quote.
        line += L'"';
        std::size_t slashes = 0;
        for (wchar_t c : a) {
            if (c == L'\\') {
                ++slashes;
                continue;
            }
            if (c == L'"') {
                line.append(slashes * 2 + 1, L'\\');
                line += L'"';
            } else {
                line.append(slashes, L'\\');
                line += c;
            }
            slashes = 0;
        }
        line.append(slashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

}  // namespace win

namespace {

std::atomic<unsigned> g_pipeSerial{0};

// An anonymous pipe cannot be read with a time limit, so the parent's end is a named pipe opened
// for overlapped reads; the child's end is an ordinary synchronous handle.
base::Error makeOutputPipe(win::Handle& parent, win::Handle& child) {
    std::wstring name = L"\\\\.\\pipe\\nuvani-run-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                        std::to_wstring(g_pipeSerial.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
    parent.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                    PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
    if (!parent) return win::lastError("create the output pipe");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    child.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!child) return win::lastError("open the output pipe");
    return {};
}

// The inherited environment with `extra` ("NAME=value") added or replacing entries; names compare
// without case, as Windows does, and the block is sorted as CreateProcessW expects.
std::wstring environmentBlock(const std::vector<std::string>& extra) {
    struct NoCase {
        bool operator()(const std::wstring& a, const std::wstring& b) const {
            return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
        }
    };
    std::map<std::wstring, std::wstring, NoCase> vars;
    std::vector<std::wstring> hidden;  // "=C:=C:\..." entries: kept, first, as they were
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = env; *p; p += std::wcslen(p) + 1) {
            std::wstring e(p);
            auto eq = e.find(L'=', 1);
            if (e[0] == L'=' || eq == std::wstring::npos) {
                hidden.push_back(e);
                continue;
            }
            vars[e.substr(0, eq)] = e.substr(eq + 1);
        }
        ::FreeEnvironmentStringsW(env);
    }
    for (const auto& kv : extra) {
        std::wstring e = win::widen(kv);
        auto eq = e.find(L'=');
        if (eq == std::wstring::npos || eq == 0) continue;
        vars[e.substr(0, eq)] = e.substr(eq + 1);
    }
    std::wstring block;
    for (const auto& h : hidden) block += h + L'\0';
    for (const auto& [k, v] : vars) block += k + L'=' + v + L'\0';
    block += L'\0';
    return block;
}

struct Reader {
    explicit Reader(HANDLE p) : pipe(p) {}
    HANDLE pipe;
    win::Handle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED ov{};
    char buf[16384];
    bool pending = false;
    bool eof = false;
    std::string out;

    // Starts the next read; data that is there at once is taken at once.
    void issue() {
        while (!eof && !pending) {
            ov = OVERLAPPED{};
            ov.hEvent = event.get();
            // With an OVERLAPPED the count comes from GetOverlappedResult, also when the read
            // finished at once.
            if (::ReadFile(pipe, buf, sizeof buf, nullptr, &ov)) {
                DWORD n = 0;
                if (::GetOverlappedResult(pipe, &ov, &n, FALSE)) out.append(buf, n);
                else eof = true;
                continue;
            }
            DWORD e = ::GetLastError();
            if (e == ERROR_IO_PENDING) pending = true;
            else eof = true;  // broken pipe: every writer has closed it
        }
    }
    // Collects a finished read; false when it is still running.
    bool collect(bool wait) {
        DWORD n = 0;
        if (!::GetOverlappedResult(pipe, &ov, &n, wait ? TRUE : FALSE)) {
            DWORD e = ::GetLastError();
            if (e == ERROR_IO_INCOMPLETE) return false;
            pending = false;
            if (e != ERROR_OPERATION_ABORTED) eof = true;
            out.append(buf, n);
            return true;
        }
        pending = false;
        out.append(buf, n);
        return true;
    }
    DWORD available() const {
        DWORD avail = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return 0;
        return avail;
    }
    // After the program exited: what it wrote is in the pipe already, so read until the pipe is
    // empty and then stop, even when a child it left behind holds the pipe open.
    void drain() {
        for (int rounds = 0; rounds < 100000 && !eof; ++rounds) {
            if (pending) {
                bool done = collect(false);
                if (!done && available() > 0) done = ::WaitForSingleObject(event.get(), 1000) == WAIT_OBJECT_0 && collect(false);
                if (!done) {
                    ::CancelIoEx(pipe, &ov);
                    collect(true);
                    return;
                }
            }
            issue();
        }
    }
    ~Reader() {
        if (pending) {
            ::CancelIoEx(pipe, &ov);
            DWORD n = 0;
            ::GetOverlappedResult(pipe, &ov, &n, TRUE);
        }
    }
};

}  // namespace

base::Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const RunOptions& opts) {
    if (argv.empty() || argv[0].empty()) return base::Error::New("run: no program given");
    auto exe = lookPath(argv[0]);
    if (!exe) return base::errorf("start %s: %w", argv[0], exe.error());

    win::Handle outRead, outWrite;
    if (auto err = makeOutputPipe(outRead, outWrite)) return base::errorf("start %s: %w", argv[0], err);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    win::Handle inRead, inWrite;
    if (opts.input.empty()) {
        inRead.reset(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
    } else {
        HANDLE r = nullptr, w = nullptr;
        if (!::CreatePipe(&r, &w, &sa, 0)) return win::lastError("start " + argv[0] + ": input pipe");
        inRead.reset(r);
        inWrite.reset(w);
        ::SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
    }
    if (!inRead) return win::lastError("start " + argv[0] + ": standard input");

    // Only these handles reach the child: another run starting at the same moment must not leak
    // its pipe into this child, which would keep that pipe open past its own program's end.
    HANDLE inherit[2] = {inRead.get(), outWrite.get()};
    SIZE_T attrSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
        return win::lastError("start " + argv[0] + ": attribute list");
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
    } attrGuard{attrs};
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr))
        return win::lastError("start " + argv[0] + ": handle list");

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = inRead.get();
    si.StartupInfo.hStdOutput = outWrite.get();
    si.StartupInfo.hStdError = outWrite.get();
    si.lpAttributeList = attrs;

    std::vector<std::wstring> wargs;
    for (const auto& a : argv) wargs.push_back(win::widen(a));
    std::wstring line = win::commandLine(wargs);
    std::wstring app = win::widen(*exe);
    std::wstring env;
    if (!opts.env.empty()) env = environmentBlock(opts.env);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                          env.empty() ? nullptr : env.data(), nullptr, &si.StartupInfo, &pi))
        return win::lastError("start " + argv[0]);
    win::Handle proc(pi.hProcess);
    ::CloseHandle(pi.hThread);
    // The child has its copies; ours would keep the pipe open forever.
    outWrite.reset();
    inRead.reset();

    std::thread feeder;
    if (inWrite) {
        feeder = std::thread([h = inWrite.release(), data = opts.input] {
            std::string_view rest = data;
            while (!rest.empty()) {
                DWORD n = 0;
                DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 65536));
                if (!::WriteFile(h, rest.data(), chunk, &n, nullptr)) break;  // the program stopped reading
                rest.remove_prefix(n);
            }
            ::CloseHandle(h);
        });
    }
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{feeder};

    win::Handle stopEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::stop_callback onStop(opts.stop, [h = stopEvent.get()] { ::SetEvent(h); });

    Reader rd(outRead.get());
    rd.issue();
    const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    for (;;) {
        DWORD wait = INFINITE;
        if (opts.timeout.count() > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
        }
        HANDLE hs[3] = {proc.get(), stopEvent.get(), rd.event.get()};
        DWORD n = rd.pending ? 3 : 2;
        DWORD w = ::WaitForMultipleObjects(n, hs, FALSE, wait);
        if (w == WAIT_OBJECT_0) break;
        if (w == WAIT_OBJECT_0 + 1 || w == WAIT_TIMEOUT) {
            ::TerminateProcess(proc.get(), 1);
            ::WaitForSingleObject(proc.get(), 5000);
            if (w == WAIT_TIMEOUT) return base::Error(std::make_shared<ProcessTimeout>());
            return base::Error(std::make_shared<ProcessCancelled>());
        }
        if (w == WAIT_OBJECT_0 + 2) {
            if (rd.collect(false)) rd.issue();
            continue;
        }
        auto err = win::lastError("wait for " + argv[0]);
        ::TerminateProcess(proc.get(), 1);
        return err;
    }
    rd.drain();
    DWORD code = 0;
    if (!::GetExitCodeProcess(proc.get(), &code)) return win::lastError("exit status of " + argv[0]);
    ProcessResult res;
    res.output = std::move(rd.out);
    res.exitStatus = static_cast<int>(code);
    return res;
}

}  // namespace nuvani::platform

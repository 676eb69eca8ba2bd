// The program the process runner starts in the Windows tests. Modes (argv[1]):
//   args          each argument after the mode, as the C runtime and as CommandLineToArgvW split
//                 the command line, one "crt:<hex>" / "shell:<hex>" line each (hex of UTF-8)
//   exit N        exits with status N after writing "bye" to standard error
//   sleep         sleeps for a long time (the caller's limit ends it)
//   bulk N        writes N bytes of 'x' to standard output
//   cat           copies standard input to standard output
//   env NAME      prints NAME's value
//   orphan        starts "sleep" as a child holding the same output, prints its pid, and exits
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

void printHex(const char* tag, const wchar_t* arg) {
    std::string s = utf8(arg);
    std::printf("%s:", tag);
    for (unsigned char c : s) std::printf("%02x", c);
    std::printf("\n");
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** shellArgv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    // The C runtime's own split of the same line.
    int crtArgc = __argc;
    wchar_t** crtArgv = __wargv;
    if (!shellArgv || argc < 2) return 100;
    std::wstring mode = shellArgv[1];
    if (mode == L"args") {
        if (crtArgv) {
            for (int i = 2; i < crtArgc; ++i) printHex("crt", crtArgv[i]);
        }
        for (int i = 2; i < argc; ++i) printHex("shell", shellArgv[i]);
        return 0;
    }
    if (mode == L"exit" && argc > 2) {
        std::fprintf(stderr, "bye\n");
        return std::wcstol(shellArgv[2], nullptr, 10);
    }
    if (mode == L"sleep") {
        ::Sleep(120000);
        return 0;
    }
    if (mode == L"bulk" && argc > 2) {
        long n = std::wcstol(shellArgv[2], nullptr, 10);
        std::string chunk(4096, 'x');
        while (n > 0) {
            long k = n < 4096 ? n : 4096;
            std::fwrite(chunk.data(), 1, static_cast<size_t>(k), stdout);
            n -= k;
        }
        return 0;
    }
    if (mode == L"cat") {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
        return 0;
    }
    if (mode == L"env" && argc > 2) {
        const wchar_t* v = ::_wgetenv(shellArgv[2]);
        std::printf("%s\n", v ? utf8(v).c_str() : "<unset>");
        return 0;
    }
    if (mode == L"orphan") {
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 101;
        std::printf("orphan %lu\n", pi.dwProcessId);
        std::fflush(stdout);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        return 0;
    }
    return 102;
}

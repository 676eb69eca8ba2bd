// Running an external program (adb, nmcli, resolvectl, ...) with an argument vector, never a
// shell line, under a time limit after which it is killed and reaped.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"

namespace nuvani::platform {

struct RunOptions {
    // 0 means no limit.
    std::chrono::milliseconds timeout{0};
    // Extra "NAME=value" entries added to (or replacing those of) the inherited environment.
    std::vector<std::string> env;
    // Written to the program's standard input, which is then closed (empty: /dev/null).
    std::string input;
    // A request from outside to give up: the program is killed as on a time-out.
    std::stop_token stop;
};

struct ProcessResult {
    // Standard output and standard error together, in the order they were written.
    std::string output;
    // The exit status (0-255), or 128 + signal number when a signal ended it.
    int exitStatus = 0;
};

// The time-out and cancellation errors, so callers can tell them apart from a failed start.
struct ProcessTimeout : base::ErrorNode {
    std::string text() const override { return "timeout"; }
};
struct ProcessCancelled : base::ErrorNode {
    std::string text() const override { return "cancelled"; }
};

// Runs argv[0] (a path, or a name looked up in PATH) with `argv`. A program that ran and exited,
// whatever its status, is a result; an error means it could not be started, overran its limit
// (ProcessTimeout in the chain) or was cancelled (ProcessCancelled). Output collection stops when
// the program exits, even if a child it left behind (adb's server) still holds the output open.
base::Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const RunOptions& opts = {});

}  // namespace nuvani::platform

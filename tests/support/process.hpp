#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace trevask::testing {

// In a child between fork and exec (async-signal-safe): no signal blocked and every
// disposition at its default, whatever the parent's threads had set up for their own signal
// handling, so that the program starts as a shell would start it.
void ResetSignalsForExec();

// How a child process ended: its exit status, or the signal that killed it.
struct ExitStatus {
    bool exited = false;
    int code = 0;    // when exited
    int signal = 0;  // when killed by a signal

    bool Exited(int want) const { return exited && code == want; }
};

struct ProcessOptions {
    std::vector<std::string> args;           // after the program path
    std::map<std::string, std::string> env;  // set over the inherited environment
    std::vector<std::string> unset_env;      // removed from the inherited environment
    bool inherit_env = true;
    std::string working_dir;  // empty: the test's own
    // Starts the process in a process group of its own (as a shell does for a job), so that a
    // test can signal it and everything it starts at once, as Ctrl-C in a terminal does.
    bool new_process_group = false;
    // Signals the process starts with blocked and ignored, as a careless launcher leaves them.
    std::vector<int> blocked_signals;
};

// A child process for end-to-end tests: started with arguments, environment and working
// directory, its standard output and error collected as it runs. Killed and reaped by the
// destructor if still running. Not thread-safe except for the output readers it owns.
class Process {
 public:
    // Starts path; a program that cannot be executed exits with status 127.
    static std::unique_ptr<Process> Start(const std::string& path, ProcessOptions options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }

    // Sends sig; false when the process has already been reaped.
    bool Signal(int sig);
    // Sends sig to the process group (started with new_process_group).
    bool SignalGroup(int sig);

    // Waits for the process to end, up to timeout; empty when it is still running.
    std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

    // Waits until the process has installed a handler for sig (from /proc), up to timeout.
    bool WaitForSignalHandler(int sig, std::chrono::milliseconds timeout);

    // Waits until the standard output or error contains text, up to timeout.
    bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);

    // Everything written so far (all of it once Wait has returned a status).
    std::string Stdout() const;
    std::string Stderr() const;

 private:
    Process() = default;
    void readInto(int fd, std::string& out);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    mutable std::mutex mu_;
    std::condition_variable output_cv_;
    std::string stdout_;  // Guarded by mu_.
    std::string stderr_;  // Guarded by mu_.
    std::vector<std::thread> readers_;
};

}  // namespace trevask::testing

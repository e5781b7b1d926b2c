/*
 * Runs a child program with fork and execve and collects its output through two pipes. Start
 * prepares the argument and environment arrays, forks, and gives each pipe's read end to a reader
 * thread, which appends to a buffer under mu_ and wakes WaitForOutput. Wait polls for the child's
 * end, then stores status_ and joins the readers, so the buffers are complete once it returns a
 * status. status_ is not covered by mu_, so waiting, signalling and destruction belong to one
 * thread.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

extern char** environ;

namespace trevask::testing {
namespace {

// Applies the inherited variables, then the removals, then the additions, so a name in both
// unset_env and env ends up set. The map keeps one entry per name.
std::vector<std::string> buildEnv(const ProcessOptions& options) {
    std::map<std::string, std::string> vars;
    if (options.inherit_env) {
        for (char** entry = environ; *entry != nullptr; entry++) {
            std::string_view kv = *entry;
            // Splits at the first equals sign, so a value may hold more of them: "OPTS=a=b" gives
            // the name OPTS and the value "a=b".
            size_t eq = kv.find('=');
            if (eq != std::string_view::npos) {
                vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
            }
        }
    }
    for (const std::string& name : options.unset_env) {
        vars.erase(name);
    }
    for (const auto& [name, value] : options.env) {
        vars[name] = value;
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// The result points into the given strings, which must stay alive and unchanged until exec. execve
// finds the end of the array by the trailing null.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

}  // namespace

void ResetSignalsForExec() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::sigaction(sig, &default_action, nullptr);
        }
    }
    // The mask is cleared after the dispositions, so a signal delivered here meets its default
    // action and not a handler copied from the parent.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::unique_ptr<Process> Process::Start(const std::string& path, ProcessOptions options) {
    // Everything that allocates happens before the fork, because the child may not call the
    // allocator safely.
    std::vector<std::string> argv_strings{path};
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_strings = buildEnv(options);
    std::vector<char*> argv = pointers(argv_strings);
    std::vector<char*> envp = pointers(env_strings);

    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec drops the original descriptors at exec, while the copies dup2 makes on 1 and 2
    // stay open. A stray write end in another program would keep the readers from seeing end of
    // file.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return nullptr;
    }
    std::unique_ptr<Process> process(new Process());
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: the test may run threads.
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        // The new group's id equals the child's pid, which is the group SignalGroup addresses with
        // -pid_.
        if (options.new_process_group) {
            ::setpgid(0, 0);
        }
        ResetSignalsForExec();
        // This has to follow the reset, which would undo it. Both the ignored dispositions and the
        // blocked mask survive execve.
        if (!options.blocked_signals.empty()) {
            sigset_t blocked;
            sigemptyset(&blocked);
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            for (int sig : options.blocked_signals) {
                sigaddset(&blocked, sig);
                ::sigaction(sig, &ignore, nullptr);
            }
            ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
        }
        if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) {
            ::_exit(127);
        }
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (pid < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return nullptr;
    }
    process->pid_ = pid;
    Process* self = process.get();
    // The raw pointer stays valid because the Process is on the heap and joins its readers before
    // its members are destroyed.
    process->readers_.emplace_back([self, fd = out_pipe[0]] { self->readInto(fd, self->stdout_); });
    process->readers_.emplace_back([self, fd = err_pipe[0]] { self->readInto(fd, self->stderr_); });
    return process;
}

// Owns fd and closes it at end of file, which comes once every holder of the write end has closed
// it, descendants of the child included. The lock is taken only to append, not during the blocking
// read.
void Process::readInto(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        std::lock_guard lock(mu_);
        out.append(buf, static_cast<size_t>(n));
        output_cv_.notify_all();
    }
    ::close(fd);
}

Process::~Process() {
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
    }
    for (std::thread& reader : readers_) {
        reader.join();
    }
}

// A reaped pid may be reused by the system, so nothing is sent once status_ is set.
bool Process::Signal(int sig) {
    return !status_ && ::kill(pid_, sig) == 0;
}

bool Process::SignalGroup(int sig) {
    return ::kill(-pid_, sig) == 0;
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) {
        return status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t got = ::waitpid(pid_, &raw, WNOHANG);
        if (got == pid_) {
            ExitStatus status;
            // An exit with 3 gives exited true, code 3, signal 0; death by SIGKILL gives exited
            // false, code 0, signal 9.
            status.exited = WIFEXITED(raw);
            status.code = status.exited ? WEXITSTATUS(raw) : 0;
            status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
            status_ = status;
            // The pipes close when the process ends; collect the rest of its output.
            for (std::thread& reader : readers_) {
                reader.join();
            }
            readers_.clear();
            return status_;
        }
        // Checked after waitpid, so even a zero timeout polls once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool Process::WaitForSignalHandler(int sig, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string status_path = "/proc/" + std::to_string(pid_) + "/status";
    // Signal n is bit n - 1 of the mask: SIGTERM, 15, is 1 << 14, or 0x4000.
    const unsigned long long bit = 1ULL << (sig - 1);
    for (;;) {
        std::ifstream status(status_path);
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("SigCgt:")) {
                unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
                if ((caught & bit) != 0) {
                    return true;
                }
            }
        }
        if (std::chrono::steady_clock::now() >= deadline || status_) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool Process::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Searches all output so far, so text that arrived before the call or in several reads is
    // found, but not text split between the two streams.
    return output_cv_.wait_for(lock, timeout, [&] {
        return stdout_.find(text) != std::string::npos || stderr_.find(text) != std::string::npos;
    });
}

std::string Process::Stdout() const {
    std::lock_guard lock(mu_);
    return stdout_;
}

std::string Process::Stderr() const {
    std::lock_guard lock(mu_);
    return stderr_;
}

}  // namespace trevask::testing

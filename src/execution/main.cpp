#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/core/tasks.hpp"
#include "common/logger/logger.hpp"
#include "common/utils/retry.hpp"
#include "execution/app.hpp"
#include "execution/cli.hpp"
#include "execution/config/config.hpp"

namespace {

using namespace trevask;

// SIGINT and SIGTERM, taken by one thread of their own with sigwait, whatever signal mask and
// dispositions the process inherited (a launcher may have blocked or ignored them): every
// thread starts with both blocked, so none of them is interrupted, and the signal thread alone
// receives them. Until Catch, a signal ends the process by its default action, so an operator
// can stop a process that still waits for its clusters; after it, the first signal starts the
// shutdown and later ones change nothing.
class ShutdownSignals {
 public:
    ShutdownSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        ::sigaction(SIGINT, &default_action, nullptr);
        ::sigaction(SIGTERM, &default_action, nullptr);
        ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this] { RunGuarded("signals", [this] { run(); }); });
    }
    ~ShutdownSignals() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        ::pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }
    ShutdownSignals(const ShutdownSignals&) = delete;
    ShutdownSignals& operator=(const ShutdownSignals&) = delete;

    // From now on a signal asks for the shutdown instead of ending the process.
    void Catch() {
        std::lock_guard lock(mu_);
        catching_ = true;
    }

    // Waits for the first signal after Catch and returns it.
    int Wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return received_ != 0; });
        return received_;
    }

 private:
    void run() {
        for (;;) {
            int sig = 0;
            if (::sigwait(&set_, &sig) != 0) {
                continue;
            }
            std::unique_lock lock(mu_);
            if (stopping_) {
                return;
            }
            if (!catching_) {
                // The default action: unblocked on this thread, the signal ends the process.
                lock.unlock();
                ::pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
                ::raise(sig);
                return;
            }
            if (received_ == 0) {
                received_ = sig;
                cv_.notify_all();
            }
        }
    }

    sigset_t set_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool catching_ = false;  // Guarded by mu_.
    bool stopping_ = false;  // Guarded by mu_.
    int received_ = 0;       // Guarded by mu_.
    std::thread thread_;
};

const char* signalName(int sig) {
    return sig == SIGINT ? "interrupt" : "terminated";
}

logger::Logger temporaryLogger() {
    logger::Config cfg;
    cfg.Level = "info";
    cfg.Output = {"stderr"};
    auto log = logger::NewLogger(cfg, /*isDebug=*/false);
    return log ? *log : logger::NewNop();
}

// A request's buffers grow to the header limit (1 MiB by default) and are freed when its
// connection closes. By default glibc serves such sizes with fresh mappings, or trims them off
// the thread's heap, so every large request pays a page fault per 4 KiB again: a refused
// oversized header block cost three times the copying itself. Blocks up to 2 MiB come from the
// heaps instead, and up to 4 MiB of free memory stays at the top of each heap for reuse.
//
// glibc gives each new thread an arena of its own up to eight per core of the machine, not of
// the cores the process may use; a burst of short tasks (thousands of started events published
// at once) then leaves a hundred arenas behind, each holding its pages. Four arenas per usable
// core, at least eight: the threads that run at once seldom share one, and the rest stay few.
void tuneAllocator() {
    mallopt(M_MMAP_THRESHOLD, 2 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
    mallopt(M_ARENA_MAX, std::max(8, 4 * UsableCores()));
}

// The configuration and the logger the service writes with.
struct Setup {
    std::shared_ptr<const execution::Config> config;
    logger::Logger log;
};

// Loads the configuration and builds the service's logger; nothing once a failure is written to
// a temporary logger.
std::optional<Setup> loadSetup(const std::string& config_path) {
    logger::Logger tmp = temporaryLogger();
    auto config = execution::LoadConfig(tmp, config_path);
    if (!config) {
        tmp.Error("failed to load configuration", {{"error", config.error()}});
        return std::nullopt;
    }
    auto service_logger = logger::NewLogger((*config)->Logging, /*isDebug=*/true);
    if (!service_logger) {
        tmp.Error("failed to initialize logger", {{"error", service_logger.error()}});
        return std::nullopt;
    }
    return Setup{*config, *service_logger};
}

// Waits for Nomad, then Consul, within the readiness budget; false once a failure is logged.
bool waitForClusters(const execution::Config& cfg, const logger::Logger& log) {
    utils::RetrySettings readiness;
    readiness.budget = cfg.ReadinessBudget;
    if (Status ready = utils::WaitForNomad(
            Context::Background(), execution::adapters::NomadClientConfig(cfg.Nomad), readiness);
        !ready) {
        log.Error("nomad cluster not available", {{"error", ready.error()}});
        return false;
    }
    if (Status ready = utils::WaitForConsul(Context::Background(),
                                            execution::ConsulClientConfig(cfg.Consul), readiness);
        !ready) {
        log.Error("consul cluster not available", {{"error", ready.error()}});
        return false;
    }
    return true;
}

// Builds the application and starts serving; a failure ends the process.
std::unique_ptr<execution::Application> startApplication(const Setup& setup,
                                                         ShutdownSignals& signals) {
    auto app = execution::NewApplication(setup.config, setup.log);
    if (Status initialized = app->initializeServices(Context::Background()); !initialized) {
        setup.log.Fatal("failed to initialize services", {{"error", initialized.error()}});
    }
    // Caught from just before serving starts, so that a process that answers requests always
    // shuts down cleanly on a signal.
    signals.Catch();
    if (Status started = app->Start(); !started) {
        setup.log.Fatal("Failed to start execution server", {{"error", started.error()}});
    }
    return app;
}

// Serves until the first signal, then shuts down within server.shutdown_grace; the process's
// exit status.
int serveUntilSignal(execution::Application& app, ShutdownSignals& signals, const Setup& setup) {
    int sig = signals.Wait();
    setup.log.Info("Received shutdown signal", {{"signal", signalName(sig)}});
    auto [shutdown_ctx, cancel] =
        WithTimeout(Context::Background(), setup.config->Server.ShutdownGrace);
    ScopedCancel release(cancel);
    if (auto stopped = app.Shutdown(shutdown_ctx); !stopped) {
        setup.log.Error("Error during execution application shutdown",
                        {{"error", stopped.error()}});
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tuneAllocator();
    // Before any other thread exists, so that every thread inherits the blocked signals.
    ShutdownSignals signals;
    std::vector<std::string> args(argv + 1, argv + argc);
    execution::CommandLine cli = execution::ParseCommandLine(argv[0], args);
    if (cli.exit_status) {
        std::fputs(cli.message.c_str(), stderr);
        return *cli.exit_status;
    }
    std::optional<Setup> setup = loadSetup(cli.config_path);
    if (!setup) {
        return 1;
    }
    // Counted too once the metrics exist (the application's start-up).
    execution::ReportTaskFailures(setup->log, nullptr);
    // Until the signals are caught, SIGINT and SIGTERM keep their default action.
    if (!waitForClusters(*setup->config, setup->log)) {
        return 1;
    }
    auto app = startApplication(*setup, signals);
    return serveUntilSignal(*app, signals, *setup);
}

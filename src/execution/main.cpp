#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "common/logger/logger.hpp"
#include "common/utils/retry.hpp"
#include "execution/app.hpp"
#include "execution/cli.hpp"
#include "execution/config/config.hpp"

namespace {

using namespace trevask;

int signal_pipe[2] = {-1, -1};

void onSignal(int sig) {
    // Only the first signal is read; later ones land in the pipe and change nothing.
    auto byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &byte, 1);
}

// Catches SIGINT and SIGTERM from now on and waits for the first one. Until this runs, the
// signals keep their default action, so an operator can stop a process that is still waiting
// for its dependencies.
int waitForShutdownSignal() {
    if (::pipe(signal_pipe) != 0) {
        return SIGTERM;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // The wait wakes now and then instead of blocking in read: ThreadSanitizer runs a signal's
    // handler only once the call it interrupted has returned, and a read that waits for the
    // handler's own byte would never return.
    unsigned char sig = 0;
    for (;;) {
        pollfd ready{.fd = signal_pipe[0], .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 250) > 0 && ::read(signal_pipe[0], &sig, 1) == 1) {
            return sig;
        }
    }
}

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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    execution::CommandLine cli = execution::ParseCommandLine(argv[0], args);
    if (cli.exit_status) {
        std::fputs(cli.message.c_str(), stderr);
        return *cli.exit_status;
    }

    logger::Logger tmp = temporaryLogger();
    auto config = execution::LoadConfig(tmp, cli.config_path);
    if (!config) {
        tmp.Error("failed to load configuration", {{"error", config.error()}});
        return 1;
    }

    auto service_logger = logger::NewLogger((*config)->Logging, /*isDebug=*/true);
    if (!service_logger) {
        tmp.Error("failed to initialize logger", {{"error", service_logger.error()}});
        return 1;
    }
    logger::Logger log = *service_logger;
    const execution::Config& cfg = **config;

    // Until the signals are caught below, SIGINT and SIGTERM keep their default action, so an
    // operator can stop a process that is still waiting for its clusters.
    utils::RetrySettings readiness;
    readiness.budget = cfg.ReadinessBudget;
    if (Status ready = utils::WaitForNomad(Context::Background(),
                                           execution::NomadClientConfig(cfg.Nomad), readiness);
        !ready) {
        log.Error("nomad cluster not available", {{"error", ready.error()}});
        return 1;
    }
    if (Status ready = utils::WaitForConsul(Context::Background(),
                                            execution::ConsulClientConfig(cfg.Consul), readiness);
        !ready) {
        log.Error("consul cluster not available", {{"error", ready.error()}});
        return 1;
    }

    auto app = execution::NewApplication(*config, log);
    if (Status initialized = app->initializeServices(Context::Background()); !initialized) {
        log.Fatal("failed to initialize services", {{"error", initialized.error()}});
    }
    if (Status started = app->Start(); !started) {
        log.Fatal("Failed to start execution server", {{"error", started.error()}});
    }

    int sig = waitForShutdownSignal();
    log.Info("Received shutdown signal", {{"signal", signalName(sig)}});

    auto [shutdown_ctx, cancel] = WithTimeout(Context::Background(), cfg.Server.ShutdownGrace);
    ScopedCancel release(cancel);
    if (auto stopped = app->Shutdown(shutdown_ctx); !stopped) {
        log.Error("Error during execution application shutdown", {{"error", stopped.error()}});
        return 1;
    }
    return 0;
}

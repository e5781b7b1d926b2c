// Serves the execution service's HTTP stack (every global stage, /health, the API browser and
// the metrics route) on a loopback port, without the execution service behind /v1: the target
// of the API browser check (scripts/check_swagger_ui.sh).
//
//   chain_server [--port N] [--io-threads N] [--bare 1]
//
// With --bare 1 the router holds /health alone, with no stage: the server's own share of the
// cost.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/telemetry/metrics.hpp"
#include "execution/http/routes.hpp"
#include "execution/metrics/metrics.hpp"

using namespace trevask;

int main(int argc, char** argv) {
    int port = 8082;
    int io_threads = 0;
    bool bare = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) {
            port = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--io-threads") == 0) {
            io_threads = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--bare") == 0) {
            bare = std::atoi(argv[i + 1]) != 0;
        }
    }

    auto config = std::make_shared<execution::Config>();
    config->Environment = "production";
    config->Server.Host = "127.0.0.1";
    config->Server.Port = port;
    config->Server.ReadTimeout = std::chrono::seconds(30);
    config->Server.WriteTimeout = std::chrono::seconds(30);
    config->Server.MaxBodyBytes = 1 << 20;
    // The configuration's default; left at 0 the server would take one connection at a time,
    // and a browser loading the API browser's files in parallel would see the others reset.
    config->Server.MaxConnections = 10000;

    // The metrics stage and route as the telemetry service sets them up.
    auto metrics = std::make_shared<execution::metrics::ExecutionMetrics>(
        execution::metrics::NewExecutionMetrics(logger::NewNop()));
    auto endpoint =
        std::make_shared<telemetry::MetricsEndpoint>(metrics, "/metrics", logger::NewNop());
    auto router = execution::BuildRouter(
        {.config = config, .logger = logger::NewNop(), .telemetry = endpoint});
    if (!router) {
        std::fprintf(stderr, "chain_server: %s\n", router.error().Text().c_str());
        return 1;
    }
    if (bare) {
        auto plain = std::make_shared<http::Router>();
        plain->SetMode(http::Mode::kRelease);
        plain->GET("/health", [](http::RequestContext& c) { c.String(200, "OK"); });
        router = plain;
    }
    http::ServerSettings settings = execution::BuildServerSettings(*config);
    settings.io_threads = io_threads;
    http::Server server(settings, *router, logger::NewNop());
    if (auto listened = server.Listen(); !listened) {
        std::fprintf(stderr, "chain_server: %s\n", listened.error().Text().c_str());
        return 1;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
        (void)server.Shutdown(ctx);
        cancel();
    });

    std::printf("chain_server: listening on 127.0.0.1:%d\n", server.Port());
    std::fflush(stdout);
    (void)server.Serve();
    stopper.join();
    return 0;
}

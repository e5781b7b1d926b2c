#pragma once

#include <memory>

#include "common/auth/idp.hpp"
#include "common/consul/client.hpp"
#include "common/core/context.hpp"
#include "common/core/tasks.hpp"
#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/logger/logger.hpp"
#include "common/messaging/message_bus.hpp"
#include "common/telemetry/service.hpp"
#include "common/utils/retry.hpp"
#include "common/vault/client.hpp"
#include "execution/adapters/nomad.hpp"
#include "execution/config/config.hpp"
#include "execution/handler/handler.hpp"
#include "execution/handler/instance_ops.hpp"
#include "execution/metrics/metrics.hpp"
#include "execution/readiness.hpp"
#include "execution/runtime/runtime.hpp"

namespace trevask::execution {

// How often the replica checks its readiness on its own.
inline constexpr Duration kReadyWatch = std::chrono::seconds(10);

// Sends the failures of the process's tasks (an exception that escaped a thread's task) to the
// log as "Task failed" with the task's name and the exception, counted in metrics when given.
void ReportTaskFailures(logger::Logger log,
                        std::shared_ptr<const metrics::ExecutionMetrics> metrics);

// Owns every long-lived component of the process and fixes the order in which they start and
// stop; it holds no business logic. Built and used on the main thread; serving runs on a thread
// of its own. Components are destroyed in the reverse order of building, the HTTP server first.
class Application {
 public:
    Application(std::shared_ptr<const Config> config, logger::Logger logger);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Waits for Vault, the registry service and Redis, then builds the bus, the authentication
    // provider and telemetry (both optional), the Consul client, the container manager, the
    // execution service and the HTTP server, in that order. The first fatal failure is
    // returned wrapped with the phrase of its step.
    Status initializeServices(const Context& ctx);
    // Builds the router, the instance handlers (which start the periodic cleanup) and the
    // server record.
    void initializeHTTPServer();
    // Starts serving on a thread of its own and returns at once; a listen failure is reported
    // by that thread ("Execution server failed", status 1).
    Status Start();
    // Stops, within ctx, the server, then the execution service (handlers in progress finish,
    // queued server events go out), telemetry and last the bus; the error that matters is
    // returned.
    Status Shutdown(const Context& ctx);

    // The settings of the readiness waits; tests shorten them.
    utils::RetrySettings readiness;

    const Config& GetConfig() const { return *config_; }
    const http::Server* Server() const { return server_.get(); }

 private:
    // The steps of initializeServices, in the order it takes them.
    Status initializeVault(const Context& ctx);
    Status waitForRegistryAndRedis(const Context& ctx) const;
    Status initializeBus(const Context& ctx);
    // Authentication and telemetry are optional: their failure is logged and start-up goes on.
    void initializeAuth();
    // Telemetry, and with metrics enabled the service's record, which the hooks below report to.
    void initializeTelemetry(const Context& ctx);
    Status initializeConsul();
    Status initializeContainerManager();
    Status initializeExecutionService(const Context& ctx,
                                      const service::SecretInjectionSettings& secrets);
    // The image policy, with the registry passwords read from Vault.
    Result<std::shared_ptr<const registry::ImagePolicy>> buildImagePolicy(const Context& ctx) const;
    void addSecretInjection(service::ExecutionSettings& settings,
                            const service::SecretInjectionSettings& secrets) const;
    void startReadinessWatch();

    void registerReadyRoute(http::Router& router) const;
    // The checks of /ready and of the ready gauge, over the clients the process holds.
    std::unique_ptr<Readiness> buildReadiness() const;
    // The execution service's settings: the outgoing queue's size and the metrics it reports.
    runtime::RuntimeSettings runtimeSettings() const;
    // The settings of the operator's instance operations (logs, restart) and their metrics.
    adapters::InstanceOpsSettings instanceOpsSettings() const;
    // With health.require_mcp, launches wait for MCP's initialize; else none.
    adapters::ReadyCheck mcpReadyCheck() const;

    std::shared_ptr<const Config> config_;
    logger::Logger logger_;
    std::shared_ptr<vault::Client> vault_client_;
    std::shared_ptr<messaging::MessageBus> message_bus_;
    std::shared_ptr<auth::Provider> auth_provider_;
    std::shared_ptr<telemetry::Service> telemetry_;
    // Absent when metrics are disabled or telemetry did not start; shared with telemetry_.
    std::shared_ptr<const metrics::ExecutionMetrics> metrics_;
    std::shared_ptr<consul::Client> consul_client_;
    std::shared_ptr<service::Container> container_;
    std::shared_ptr<runtime::ExecutionRuntime> execution_service_;
    std::shared_ptr<handler::ExecutionHandler> handlers_;
    std::shared_ptr<adapters::InstanceOps> instance_ops_;
    std::shared_ptr<handler::InstanceOpsHandler> instance_ops_handlers_;
    std::shared_ptr<http::Router> router_;
    std::unique_ptr<http::Server> server_;
    LoopThread serving_{"http-serve"};
    std::unique_ptr<Readiness> readiness_;
    // Checks readiness now and then, so that the ready gauge follows without a caller.
    LoopThread readiness_watch_{"readiness"};
};

std::unique_ptr<Application> NewApplication(std::shared_ptr<const Config> config,
                                            logger::Logger logger);

// The Consul client settings of the configuration, as the readiness waits and the client use
// them (Nomad's are adapters::NomadClientConfig).
consul::ClientConfig ConsulClientConfig(const Consul& config);

}  // namespace trevask::execution

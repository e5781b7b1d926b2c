/*
 * Assembles the execution process from its configuration and takes it down again.
 * initializeServices runs the start-up steps in a fixed order, each storing a component that later
 * steps read from the members, so moving a step can hand a null pointer to the next. Start then
 * serves on a separate thread, Shutdown stops things in an orderly way, and the destructor
 * releases what is left. Metrics are optional throughout: hooks are installed, or their bodies
 * run, only when metrics_ was filled during telemetry start-up.
 */
#include "execution/app.hpp"

#include <fmt/ranges.h>

#include "common/errors/errors.hpp"
#include "common/middleware/auth.hpp"
#include "execution/adapters/mcp_probe.hpp"
#include "execution/adapters/vault_secret_lister.hpp"
#include "execution/http/routes.hpp"

namespace trevask::execution {
consul::ClientConfig ConsulClientConfig(const Consul& config) {
    consul::ClientConfig client;
    client.Address = config.Address;
    // An empty token is not copied, so the client configuration keeps whatever its own default is.
    if (!config.Token.empty()) {
        client.Token = config.Token;
    }
    return client;
}

void ReportTaskFailures(logger::Logger log,
                        std::shared_ptr<const metrics::ExecutionMetrics> metrics) {
    // The callback takes over both the logger and the metrics, so it depends on no Application and
    // can be called after one is gone. With null metrics a failure is still logged, just not
    // counted.
    SetTaskFailureReporter([log = std::move(log), metrics = std::move(metrics)](
                               std::string_view task, std::string_view what) {
        log.Error("Task failed", {{"task", std::string(task)}, {"error", std::string(what)}});
        if (metrics) {
            metrics->TaskFailures->WithLabelValues({task}).Inc();
        }
    });
}

Application::Application(std::shared_ptr<const Config> config, logger::Logger logger)
    : config_(std::move(config)), logger_(std::move(logger)) {
    // The budget comes from the configuration at construction; a caller that wants other waits
    // changes the public readiness member afterwards, before initializeServices reads it.
    readiness.budget = config_->ReadinessBudget;
}

std::unique_ptr<Application> NewApplication(std::shared_ptr<const Config> config,
                                            logger::Logger logger) {
    return std::make_unique<Application>(std::move(config), std::move(logger));
}

// Also runs after a start-up that failed halfway, so any of the members may still be null;
// resetting those does nothing. The order matters: first the threads that call into the
// components, then the server with its router and handlers, then the services behind them.
Application::~Application() {
    readiness_watch_.Stop();
    // True only when Start ran and Shutdown did not stop the serving thread. The context is
    // cancelled before it is passed on, so this path grants requests in progress no extra time.
    // The server must be shut down before the thread is stopped, since the serving task ignores
    // the thread's context and returns only when ListenAndServe does.
    if (serving_.Running()) {
        auto [ended, cancel] = WithCancel(Context::Background());
        cancel();
        (void)server_->Shutdown(ended);
        serving_.Stop();
    }
    server_.reset();
    router_.reset();
    handlers_.reset();
    instance_ops_handlers_.reset();
    // Followed logs end here: their clients are gone with the server.
    instance_ops_.reset();
    // The execution service's threads end here, while the bus they use is still there.
    execution_service_.reset();
}

adapters::InstanceOpsSettings Application::instanceOpsSettings() const {
    adapters::InstanceOpsSettings settings;
    settings.logs_max_duration = config_->LogsMaxDuration;
    const nomad::ClientConfig nomad = adapters::NomadClientConfig(config_->Nomad);
    // Log streaming takes its timeout and CA file from the same derived Nomad settings as other
    // Nomad calls, rather than reading the raw configuration a second time.
    settings.stream_client = {.timeout = nomad.Timeout, .ca_file = nomad.CAFile};
    settings.max_log_streams = static_cast<size_t>(config_->MaxLogStreams);
    // The hooks capture a local copy of the shared pointer, not this, so they stay valid whatever
    // happens to the Application. Without metrics they are left unset.
    if (auto metrics = metrics_) {
        settings.on_restart = [metrics] { metrics->InstanceRestarts->Inc(); };
        // The delta is added to the gauge, so a stream that reports 1 when it opens and -1 when it
        // ends leaves the value where it was.
        settings.on_log_streams_changed = [metrics](int delta) {
            metrics->LogStreamsActive->Add(delta);
        };
    }
    return settings;
}

// Returns an empty function when MCP is not required; initializeContainerManager tests for that
// and then installs no check. Otherwise the returned check shares one HTTP client across its calls
// and owns copies of the path and timeout.
adapters::ReadyCheck Application::mcpReadyCheck() const {
    const Health& health = config_->Health;
    if (!health.RequireMCP) {
        return nullptr;
    }
    // A launch is ready once its MCP server answers initialize, not only its /health.
    auto client = std::make_shared<http::Client>(http::ClientOptions{.timeout = health.MCPTimeout});
    return [client, url_path = health.MCPPath, timeout = health.MCPTimeout](
               const Context& ctx, const std::string& endpoint) -> Status {
        // The endpoint and the path are joined as they stand, so the slash between them has to
        // come from one of the two.
        auto probe =
            adapters::ProbeMCP(ctx, *client, endpoint + url_path, timeout, SystemClock(), true);
        if (!probe.Initialized) {
            return Error::New("MCP initialize failed: " + probe.Error);
        }
        return Ok();
    };
}

runtime::RuntimeSettings Application::runtimeSettings() const {
    runtime::RuntimeSettings settings;
    // Zero or a negative size keeps the outbox's default capacity. The test also protects the
    // cast: -1 turned into size_t would become the largest possible capacity.
    if (config_->OutgoingQueueSize > 0) {
        settings.outbox.capacity = static_cast<size_t>(config_->OutgoingQueueSize);
    }
    if (auto metrics = metrics_) {
        settings.hooks.on_dead_letter = [metrics](const std::string& topic) {
            metrics->MessagesDeadLettered->WithLabelValues({topic}).Inc();
        };
        settings.hooks.on_event_dropped = [metrics] { metrics->EventsDropped->Inc(); };
        settings.hooks.on_leader_changed = [metrics](bool leader) {
            metrics->Leader->Set(leader ? 1 : 0);
        };
        settings.hooks.on_mcp_probe = [metrics](const std::string& result) {
            metrics->MCPProbes->WithLabelValues({result}).Inc();
        };
        // Three states are reported for a job: true sets its gauge to 1, false sets it to 0, and
        // no value removes the series, so that jobs no longer probed do not leave stale labels
        // behind.
        settings.hooks.on_mcp_probe_state = [metrics](const std::string& job_id,
                                                      std::optional<bool> failing) {
            if (failing) {
                metrics->MCPProbeFailing->WithLabelValues({job_id}).Set(*failing ? 1 : 0);
            } else {
                metrics->MCPProbeFailing->Remove({job_id});
            }
        };
        settings.hooks.on_event_published = [metrics](const std::string& topic) {
            metrics->EventsPublished->WithLabelValues({topic}).Inc();
        };
        settings.hooks.on_event_consumed = [metrics](const std::string& topic,
                                                     const std::string& result) {
            metrics->EventsConsumed->WithLabelValues({topic, result}).Inc();
        };
    }
    return settings;
}

namespace {

// Refuses secret injection settings that no launch could use; none given is fine.
Status checkSecretInjection(const service::SecretInjectionSettings& secrets,
                            const vault::Config& vault) {
    if (!secrets.Enabled()) {
        return Ok();
    }
    if (Status valid = service::ValidateSecretInjectionSettings(secrets); !valid) {
        return Wrap("invalid vault secret injection settings", valid.error());
    }
    // Nomad's templates read <path>/data/..., which only a KV version 2 engine answers.
    if (vault.SecretEngine.Type != "kv" || vault.SecretEngine.Version != 2) {
        return Errorf("vault secret injection needs a KV version 2 engine, got {} version {}",
                      vault.SecretEngine.Type, vault.SecretEngine.Version);
    }
    return Ok();
}

// Fills in the registry passwords that Vault keeps (the field "password" at each credential's
// password_vault_path). Read once at start: a rotated password takes a restart.
Status readRegistryPasswords(const Context& ctx, const vault::Client& vault,
                             registry::ImagePolicyConfig& images) {
    for (auto& credential : images.credentials) {
        // A credential without a Vault path keeps the password it already has, which may be empty.
        if (credential.password_vault_path.empty()) {
            continue;
        }
        auto password = vault.ReadSecretField(ctx, credential.password_vault_path, "password");
        // The first unreadable password ends the loop and with it start-up. Entries before it are
        // already filled in, which is harmless because the caller works on a copy and drops it on
        // error.
        if (!password) {
            return Wrap(fmt::format("images.credentials: cannot read the password of {}",
                                    credential.registry),
                        password.error());
        }
        credential.password = std::move(*password);
    }
    return Ok();
}

}  // namespace

Status Application::initializeServices(const Context& ctx) {
    const service::SecretInjectionSettings secrets = service::SecretInjectionFromConfig(*config_);
    // Checked before any waiting, so a configuration that can never work fails at once instead of
    // after the readiness waits.
    if (Status valid = checkSecretInjection(secrets, config_->Vault); !valid) {
        return valid;
    }
    if (Status connected = initializeVault(ctx); !connected) {
        return connected;
    }
    if (Status ready = waitForRegistryAndRedis(ctx); !ready) {
        return ready;
    }
    if (Status connected = initializeBus(ctx); !connected) {
        return connected;
    }
    initializeAuth();
    initializeTelemetry(ctx);
    if (Status built = initializeConsul(); !built) {
        return built;
    }
    if (Status built = initializeContainerManager(); !built) {
        return built;
    }
    if (Status built = initializeExecutionService(ctx, secrets); !built) {
        return built;
    }
    // Needs container_ from the step above, and must come before the HTTP server, which registers
    // the instance operation routes only when this object exists.
    instance_ops_ =
        std::make_shared<adapters::InstanceOps>(logger_, container_, instanceOpsSettings());
    // Must follow the execution service, because the probes capture the components as they are
    // now, and precede the HTTP server, because the /ready route takes a raw pointer to the object
    // created here.
    startReadinessWatch();
    initializeHTTPServer();
    logger_.Info("HTTP server initialized");
    return Ok();
}

Status Application::initializeVault(const Context& ctx) {
    // The wait comes first so that a Vault that is still starting delays start-up within the retry
    // settings instead of failing it.
    if (Status ready = utils::WaitForVault(ctx, config_->Vault, readiness); !ready) {
        return Wrap("failed to connect to vault", ready.error());
    }
    auto vault_client = vault::NewClient(config_->Vault);
    if (!vault_client) {
        return Wrap("failed to initialize vault client", vault_client.error());
    }
    vault_client_ = std::move(*vault_client);
    logger_.Info("Vault client initialized", {{"address", config_->Vault.Address}});
    return Ok();
}

Status Application::waitForRegistryAndRedis(const Context& ctx) const {
    if (Status ready =
            utils::WaitForHTTPService(ctx, config_->RegistryURL, "registry service", readiness);
        !ready) {
        return Wrap("registry service not available", ready.error());
    }
    if (Status ready = utils::WaitForRedis(ctx, config_->Redis, readiness); !ready) {
        return Wrap("failed to connect to redis", ready.error());
    }
    return Ok();
}

Status Application::initializeBus(const Context& ctx) {
    auto bus = messaging::NewMessageBus(ctx, logger_, config_->Redis);
    if (!bus) {
        return Wrap("failed to initialize message bus", bus.error());
    }
    message_bus_ = *bus;
    return Ok();
}

void Application::initializeAuth() {
    if (auto provider = auth::NewAuthProvider(config_->IDP); !provider) {
        // Only a warning: auth_provider_ stays null, and the middleware is later built with that
        // null provider.
        logger_.Warn("Failed to initialize auth provider", {{"error", provider.error()}});
    } else {
        auth_provider_ = *provider;
        logger_.Info("Auth provider initialized successfully");
    }
}

void Application::initializeTelemetry(const Context& ctx) {
    // Telemetry makes the record only when metrics are enabled and tracing started; the
    // application keeps it for the hooks of its components.
    auto make_metrics =
        [this](logger::Logger log,
               telemetry::Registry& registry) -> std::shared_ptr<const telemetry::ServiceMetrics> {
        metrics_ = std::make_shared<const metrics::ExecutionMetrics>(
            metrics::NewExecutionMetrics(std::move(log), registry));
        return metrics_;
    };
    if (auto telemetry = telemetry::Init(ctx, config_->Telemetry, logger_, make_metrics);
        !telemetry) {
        logger_.Warn("Failed to initialize telemetry", {{"error", telemetry.error()}});
    } else {
        telemetry_ = *telemetry;
        logger_.Info("Telemetry initialized successfully");
    }
    // Done whether or not telemetry started, so that task failures reach the log in either case.
    ReportTaskFailures(logger_, metrics_);
}

Status Application::initializeConsul() {
    auto consul_client = consul::Client::New(ConsulClientConfig(config_->Consul));
    if (!consul_client) {
        return Wrap("failed to create Consul client", consul_client.error());
    }
    consul_client_ = std::move(*consul_client);
    logger_.Info("Consul client initialized", {{"address", config_->Consul.Address}});
    return Ok();
}

Status Application::initializeContainerManager() {
    const Nomad& nomad = config_->Nomad;
    auto container = adapters::NewNomadJob(logger_, nomad);
    if (!container) {
        return Wrap("failed to create container manager", container.error());
    }
    // Installed before the manager is stored and shared with the execution service, so no launch
    // goes through that service without the check.
    if (auto check = mcpReadyCheck()) {
        (*container)->SetReadyCheck(std::move(check));
    }
    container_ = *container;
    logger_.Info(
        "Nomad job initialized",
        {{"address", nomad.Address}, {"region", nomad.Region}, {"datacenter", nomad.Datacenter}});
    return Ok();
}

// Collects the rules first and builds the service last, since the settings are moved into it. The
// bus, the container manager, the Consul client and, for the image policy, the Vault client must
// all exist by now.
Status Application::initializeExecutionService(const Context& ctx,
                                               const service::SecretInjectionSettings& secrets) {
    runtime::RuntimeSettings settings = runtimeSettings();
    auto images = buildImagePolicy(ctx);
    if (!images) {
        return images.error();
    }
    settings.rules.images = std::move(*images);
    if (secrets.Enabled()) {
        addSecretInjection(settings.rules, secrets);
    }
    auto execution = runtime::NewExecutionService(config_, logger_, message_bus_, container_,
                                                  consul_client_, std::move(settings));
    if (!execution) {
        return Wrap("failed to initialize execution service", execution.error());
    }
    execution_service_ = *execution;
    logger_.Info("Execution service initialized");
    return Ok();
}

Result<std::shared_ptr<const registry::ImagePolicy>> Application::buildImagePolicy(
    const Context& ctx) const {
    const registry::ImagePolicyConfig& configured = config_->Images;
    // The configuration is shared and const, so the passwords go into a private copy. The log line
    // below reads the configured section, not this copy.
    registry::ImagePolicyConfig images_config = configured;  // with the passwords filled in
    if (Status read = readRegistryPasswords(ctx, *vault_client_, images_config); !read) {
        return read.error();
    }
    // The callback holds its own reference to the metrics and tests it on each call, because the
    // policy is built the same way with metrics off. Results are counted under their verification
    // name.
    auto images = registry::ImagePolicy::Create(
        images_config, SystemClock(), [metrics = metrics_](registry::Verification result) {
            if (metrics) {
                metrics->ImageVerifications
                    ->WithLabelValues({std::string(registry::VerificationName(result))})
                    .Inc();
            }
        });
    if (!images) {
        return Wrap("invalid images section", images.error());
    }
    logger_.Info("Image policy initialized",
                 {{"verify", configured.verify},
                  {"pin_digests", configured.pin_digests},
                  {"allowed_registries", configured.allowed_registries}});
    return std::shared_ptr<const registry::ImagePolicy>(std::move(*images));
}

void Application::addSecretInjection(service::ExecutionSettings& settings,
                                     const service::SecretInjectionSettings& secrets) const {
    settings.secrets = secrets;
    settings.secret_lister = adapters::NewVaultSecretLister(vault_client_);
    // A missing token does not stop start-up; the warning points to the setting, as the trouble
    // would otherwise show only when secrets are listed.
    if (config_->Vault.Token.empty()) {
        logger_.Warn(
            "No Vault token: set VAULT_TOKEN or vault.token_file, or Vault refuses "
            "to list the servers' secrets");
    }
    logger_.Info("Secret injection initialized", {{"secret_engine_path", secrets.engine_path},
                                                  {"secrets_prefix", secrets.prefix},
                                                  {"nomad_role", secrets.nomad_role},
                                                  {"nomad_policies", secrets.nomad_policies}});
}

void Application::startReadinessWatch() {
    readiness_ = buildReadiness();
    // The thread uses a raw pointer, so readiness_ must not be replaced or destroyed while it
    // runs. Shutdown and the destructor both stop the thread before anything else.
    readiness_watch_.Start(
        [readiness = readiness_.get()](const Context& ctx) { readiness->Watch(ctx, kReadyWatch); });
}

void Application::initializeHTTPServer() {
    // Only the exact value "production" turns detailed errors off; "staging" or an empty value
    // leaves them on.
    const bool debug = config_->Environment != "production";
    handlers_ = handler::NewExecutionHandler(execution_service_->SharedService(), logger_, config_);
    if (instance_ops_) {
        instance_ops_handlers_ = std::make_shared<handler::InstanceOpsHandler>(instance_ops_);
    }

    RouterOptions options;
    options.config = config_;
    options.logger = logger_;
    options.telemetry = telemetry_;
    // Tracing is added only when telemetry started and offers a middleware; otherwise the option
    // keeps its default.
    if (telemetry_) {
        if (auto tracing = telemetry_->TracingMiddleware()) {
            options.tracing = *tracing;
        }
    }
    options.auth = middleware::AuthMiddleware(
        {.AuthProvider = auth_provider_, .DetailedErrors = debug, .Logger = logger_});
    // The lambda holds shared pointers to the handlers, not this. The instance operation routes
    // are left out when there is no handler for them.
    options.register_v1 = [handlers = handlers_,
                           ops = instance_ops_handlers_](http::RouteGroup& v1) {
        handlers->RegisterRoutes(v1);
        if (ops) {
            ops->RegisterRoutes(v1);
        }
    };
    options.register_root = [this](http::Router& router) { registerReadyRoute(router); };
    auto router = BuildRouter(options);
    if (!router) {
        // Only an invalid trusted proxy list gets here; the configuration is at fault.
        logger_.Fatal("failed to initialize services", {{"error", router.error()}});
    }
    // Relies on Fatal above ending the process, since an error result holds no router to take.
    router_ = *router;
    server_ = std::make_unique<http::Server>(BuildServerSettings(*config_, telemetry_.get()),
                                             router_, logger_);
}

std::unique_ptr<Readiness> Application::buildReadiness() const {
    std::vector<Readiness::Probe> probes;
    std::shared_ptr<service::Container> nomad = container_;
    probes.push_back({"nomad", [nomad](const Context& ctx) -> Status {
                          return nomad ? nomad->Ping(ctx)
                                       : Status(Error::New("container manager not built"));
                      }});
    std::shared_ptr<consul::Client> consul = consul_client_;
    // Only an error from the leader query fails this check; which server leads is not looked at.
    probes.push_back({"consul", [consul](const Context& ctx) -> Status {
                          return consul ? Status(consul->Leader(ctx).error())
                                        : Status(Error::New("Consul client not built"));
                      }});
    std::shared_ptr<messaging::MessageBus> bus = message_bus_;
    probes.push_back({"redis", [bus](const Context& ctx) -> Status {
                          return bus ? bus->Health(ctx)
                                     : Status(Error::New("message bus not built"));
                      }});
    // Registry events are consumed only once both topics are subscribed.
    std::weak_ptr<runtime::ExecutionRuntime> execution = execution_service_;
    probes.push_back({"subscriptions", [execution](const Context&) -> Status {
                          auto runtime = execution.lock();
                          if (!runtime) {
                              return Error::New("execution service not built");
                          }
                          auto pending = runtime->PendingSubscriptions();
                          // Names the topics still missing: with "a" and "b" pending the error
                          // reads "not subscribed to a, b".
                          return pending.empty() ? Ok()
                                                 : Status(Errorf("not subscribed to {}",
                                                                 fmt::join(pending, ", ")));
                      }});
    // Alone, a replica runs everything itself; among replicas, it needs a session to take part
    // in the election.
    if (execution_service_ && execution_service_->Coordination()) {
        probes.push_back({"coordination", [execution](const Context&) -> Status {
                              auto runtime = execution.lock();
                              return runtime && runtime->Coordination()->HasSession()
                                         ? Ok()
                                         : Status(Error::New("no Consul session"));
                          }});
    }
    // Without coordination, or once the service is gone, the role reads "leader", in line with a
    // lone replica doing all the work itself.
    auto role = [execution]() -> std::string {
        auto runtime = execution.lock();
        if (!runtime || !runtime->Coordination()) {
            return "leader";
        }
        return std::string(consul::RoleName(runtime->Coordination()->CurrentRole()));
    };
    std::function<void(bool)> on_result;
    if (auto metrics = metrics_) {
        on_result = [metrics](bool ready) { metrics->Ready->Set(ready ? 1 : 0); };
    }
    return std::make_unique<Readiness>(std::move(probes), std::move(role), std::move(on_result));
}

void Application::registerReadyRoute(http::Router& router) const {
    // Readiness, beside the liveness answer of /health: whether the dependencies the API needs
    // answer now. No token, like /health. In production the answer names what failed but not
    // how: the errors hold internal addresses.
    const Readiness* readiness = readiness_.get();
    const bool show_errors = config_->Environment != "production";
    router.GET(
        "/ready",
        [readiness, show_errors](http::RequestContext& c) {
            // The same flag decides whether the report carries error texts, so production answers
            // are trimmed here and not when the response is written.
            Readiness::Report report = readiness->Check(c.Ctx(), show_errors);
            if (report.Ready()) {
                errors::RespondJSON(
                    c, 200,
                    {{"checks", report.checks}, {"role", report.role}, {"status", "ready"}});
                return;
            }
            // The names of the failed checks go into the message: with nomad and redis down it
            // ends in "nomad, redis". The details carry the checks and the role, as the ready
            // answer does.
            errors::AppError err{
                .Type = errors::ErrorTypeServiceUnavailable,
                .Message =
                    fmt::format("Dependencies not ready: {}", fmt::join(report.failed, ", ")),
                .Details = nlohmann::json{{"checks", report.checks}, {"role", report.role}}};
            errors::RespondError(c, err);
        },
        http::Dispatch::kWorker);
}

Status Application::Start() {
    if (!server_) {
        return Error::New("execution server not initialized");
    }
    logger_.Info("Starting execution server", {{"address", server_->Address()}});
    // Serving ends when the server is shut down, not with the loop's context.
    serving_.Start([this](const Context&) {
        Status served = server_->ListenAndServe();
        // ErrServerClosed is the normal end after a shutdown and is ignored; any other error, such
        // as a port already in use, ends the process.
        if (!served && !Is(served.error(), http::ErrServerClosed)) {
            logger_.Fatal("Execution server failed", {{"error", served.error()}});
        }
    });
    return Ok();
}

Status Application::Shutdown(const Context& ctx) {
    logger_.Info("Shutting down execution application");
    // Stopped first, since its probes call the execution service and the bus that are shut down
    // below.
    readiness_watch_.Stop();
    Error remembered;
    if (server_) {
        if (Status stopped = server_->Shutdown(ctx); !stopped) {
            logger_.Error("Error stopping execution server", {{"error", stopped.error()}});
            remembered = stopped.error();
        }
        // Stopped even when the server's shutdown reported an error, and only after that call,
        // which is what makes ListenAndServe return.
        serving_.Stop();
    }
    // Before the bus closes: handlers that finish now still acknowledge, and the events they
    // and the monitor publish still go out.
    if (execution_service_) {
        execution_service_->Shutdown(ctx);
    }
    // Runs after the execution service, so metrics and traces from its last work can still be
    // recorded. A failure here is logged but does not change the result.
    if (telemetry_) {
        if (Status stopped = telemetry_->Shutdown(ctx); !stopped) {
            logger_.Error("Telemetry shutdown error", {{"error", stopped.error()}});
        }
    }
    if (message_bus_) {
        if (Status closed = message_bus_->Close(); !closed) {
            logger_.Error("Error closing message bus", {{"error", closed.error()}});
            // Replaces an earlier server error: if both fail, the caller gets the bus error and
            // the server's is found only in the log.
            remembered = closed.error();
        }
    }
    if (!remembered) {
        logger_.Info("Execution application shut down successfully");
    }
    // Still empty when neither the server nor the bus failed, which the caller sees as success.
    return remembered;
}

}  // namespace trevask::execution

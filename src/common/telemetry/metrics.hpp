#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.hpp"
#include "common/core/strings.hpp"
#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/logger/logger.hpp"

namespace trevask::telemetry {

// --- instruments ---------------------------------------------------------------------------
// Lock-free and safe to update from every request thread at once.

// A value that only goes up.
class Counter {
 public:
    void Inc() { Add(1); }
    // v must not be negative.
    void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
    double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
    std::atomic<double> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
    void Set(double v) { value_.store(v, std::memory_order_relaxed); }
    void Inc() { Add(1); }
    void Dec() { Add(-1); }
    void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
    void Sub(double v) { Add(-v); }
    double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
    std::atomic<double> value_{0};
};

// Counts observations into buckets with inclusive upper bounds, plus an implicit +Inf bucket.
class Histogram {
 public:
    // bounds must be sorted and finite.
    explicit Histogram(std::vector<double> bounds);
    void Observe(double v);

    struct Snapshot {
        std::vector<uint64_t> cumulative;  // one per bound, then +Inf (== count)
        double sum = 0;
        uint64_t Count() const { return cumulative.empty() ? 0 : cumulative.back(); }
    };
    Snapshot Snap() const;
    const std::vector<double>& Bounds() const { return bounds_; }

 private:
    const std::vector<double> bounds_;
    std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative
    std::atomic<double> sum_{0};
};

// One instrument per combination of label values, made on first use.
template <class Metric>
class MetricVec {
 public:
    using MetricType = Metric;
    using Factory = std::function<std::unique_ptr<Metric>()>;
    MetricVec(std::vector<std::string> label_names, Factory factory)
        : label_names_(std::move(label_names)), factory_(std::move(factory)) {}

    // The instrument for these values, one per label name in order. The reference stays valid
    // for the life of the vector, or until Remove drops its series. A value that is not valid UTF-8
    // is stored with its bad bytes replaced by U+FFFD, as the exposition format allows nothing
    // else.
    Metric& WithLabelValues(std::initializer_list<std::string_view> values);
    // The instrument for these values, or nullptr when none was made yet.
    const Metric* Find(std::initializer_list<std::string_view> values) const;
    // Drops the series of these values (an instance that is gone); references to it end.
    void Remove(std::initializer_list<std::string_view> values) {
        std::vector<std::string> key(values.begin(), values.end());
        std::unique_lock lock(mu_);
        children_.erase(key);
    }
    // Drops every series whose values keep rejects.
    template <class Keep>
    void RemoveUnless(Keep&& keep) {
        std::unique_lock lock(mu_);
        std::erase_if(children_, [&](const auto& child) { return !keep(child.first); });
    }

    const std::vector<std::string>& LabelNames() const { return label_names_; }
    // Visits every series in ascending order of its label values.
    template <class Fn>
    void ForEach(Fn&& fn) const {
        std::shared_lock lock(mu_);
        for (const auto& [values, metric] : children_) {
            fn(values, *metric);
        }
    }
    size_t Size() const {
        std::shared_lock lock(mu_);
        return children_.size();
    }

 private:
    const std::vector<std::string> label_names_;
    const Factory factory_;
    mutable std::shared_mutex mu_;
    std::map<std::vector<std::string>, std::unique_ptr<Metric>> children_;  // Guarded by mu_.
};

// A value read when the page is written, from a function (the process's memory, its open
// files); exposed as a counter or a gauge. The function must be cheap and thread-safe.
struct SampledValue {
    std::function<double()> read;
    bool counter = false;
};

using CounterVec = MetricVec<Counter>;
using GaugeVec = MetricVec<Gauge>;
using HistogramVec = MetricVec<Histogram>;

// --- registry --------------------------------------------------------------------------------

// Name parts of a metric: the exposed name is namespace_subsystem_name, empty parts left out.
struct Opts {
    std::string Namespace;
    std::string Subsystem;
    std::string Name;
    std::string Help;
};

// Holds metric families by name and writes them in the Prometheus text format (version 0.0.4).
// Registering a name twice, or an invalid name, is a programming error and throws
// std::logic_error. Thread-safe.
class Registry {
 public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    std::shared_ptr<Counter> NewCounter(const Opts& opts);
    std::shared_ptr<CounterVec> NewCounterVec(const Opts& opts, std::vector<std::string> labels);
    std::shared_ptr<Gauge> NewGauge(const Opts& opts);
    std::shared_ptr<GaugeVec> NewGaugeVec(const Opts& opts, std::vector<std::string> labels);
    std::shared_ptr<Histogram> NewHistogram(const Opts& opts, std::vector<double> buckets);
    std::shared_ptr<HistogramVec> NewHistogramVec(const Opts& opts, std::vector<double> buckets,
                                                  std::vector<std::string> labels);
    void NewSampled(const Opts& opts, SampledValue value);

    // Every family in ascending order of name; a vector without series is declared (its HELP
    // and TYPE) with no samples.
    std::string Gather() const;

 private:
    struct Family;
    void add(std::shared_ptr<Family> family);

    mutable std::shared_mutex mu_;
    std::map<std::string, std::shared_ptr<Family>> families_;  // Guarded by mu_.
};

// The registry of the process, served on the metrics route.
Registry& DefaultRegistry();

// The process's own metrics under their usual names: process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_cpu_seconds_total and
// process_start_time_seconds, read from /proc when the page is written. Registered once per
// registry.
void RegisterProcessMetrics(Registry& registry);

// The content type of Gather's text.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// --- service metrics -------------------------------------------------------------------------

// The HTTP metrics every service of the platform shares, under "trevask_<service>_". Copies share
// the instruments. Built once per process and registry; a service with metrics of its own
// derives its record from this one and registers them in the same registry.
class ServiceMetrics {
 public:
    std::shared_ptr<CounterVec> RequestsTotal;      // method, path, status
    std::shared_ptr<HistogramVec> RequestDuration;  // method, path
    std::shared_ptr<Gauge> RequestsActive;
    std::shared_ptr<CounterVec> ErrorsTotal;  // type, method, path
    std::shared_ptr<Gauge> ConnectionsActive;
    std::shared_ptr<Counter> ConnectionsRefused;

    // The stage that measures every request but /health and /metrics. The method label is the
    // method, or "OTHER" outside the nine of HTTP; the path label is the route template, or for
    // a request that matched no route its path: "/long-path" beyond 100 bytes, and
    // "/*unmatched" once 100 distinct paths have their own label.
    http::Handler HTTPMiddleware() const;
    // Lets the server report its connections into ConnectionsActive and ConnectionsRefused.
    void InstrumentServer(http::ServerSettings& settings) const;
    // Counts an error of errorType in operation (method "internal").
    void RecordError(std::string_view error_type, std::string_view operation) const;

    const std::string& Namespace() const { return namespace_; }
    const std::string& Subsystem() const { return subsystem_; }

 private:
    friend  // Registers the shared HTTP metrics of service_name (the subsystem of their names) in
            // registry.
        ServiceMetrics
        NewServiceMetrics(std::string_view, logger::Logger, Registry&, const Clock&);
    class UnmatchedPaths;

    std::string namespace_;
    std::string subsystem_;
    logger::Logger logger_ = logger::NewNop();
    const Clock* clock_ = &SystemClock();
    std::shared_ptr<UnmatchedPaths> unmatched_;  // shared by copies
};

// The method label of a request: the method when it is one of HTTP's nine, else "OTHER".
std::string_view MethodLabel(std::string_view method);

inline constexpr std::string_view kMetricsNamespace = "trevask";

// Registers the shared HTTP metrics of service_name (the subsystem of their names) in registry.
ServiceMetrics NewServiceMetrics(std::string_view service_name, logger::Logger logger,
                                 Registry& registry = DefaultRegistry(),
                                 const Clock& clock = SystemClock());

// --- the metrics route -----------------------------------------------------------------------

// Serves the registry in the text exposition format.
http::Handler MetricsHandler(const Registry& registry = DefaultRegistry());

// Registers GET path (empty: "/metrics") serving the registry. The page is built on the worker
// pool: its size grows with the series, and the I/O threads never wait on it.
void SetupMetricsEndpoint(http::Router& router, std::string_view path, const logger::Logger& logger,
                          const Registry& registry = DefaultRegistry());

// A stage that only runs the rest of the chain.
http::Handler PassThroughMiddleware();

// What the HTTP route assembly takes from telemetry: the metrics stage of the global chain and
// the metrics route. The telemetry service provides it; MetricsEndpoint is the plain form.
class HTTPInstrumentation {
 public:
    virtual ~HTTPInstrumentation() = default;
    virtual http::Handler HTTPMiddleware() const = 0;
    virtual void SetupMetricsEndpoint(http::Router& router) const = 0;
    // Lets the server report its connections; nothing when metrics are disabled.
    virtual void InstrumentServer(http::ServerSettings&) const {}
};

// The metrics stage of a metrics record and its route on path; without a record (metrics
// disabled) a pass-through stage and no route.
class MetricsEndpoint final : public HTTPInstrumentation {
 public:
    MetricsEndpoint(std::shared_ptr<const ServiceMetrics> metrics, std::string path,
                    logger::Logger logger, const Registry& registry = DefaultRegistry());
    http::Handler HTTPMiddleware() const override;
    void SetupMetricsEndpoint(http::Router& router) const override;
    void InstrumentServer(http::ServerSettings& settings) const override;

 private:
    std::shared_ptr<const ServiceMetrics> metrics_;
    std::string path_;
    logger::Logger logger_;
    const Registry& registry_;
};

// --- template definitions ---

template <class Metric>
Metric& MetricVec<Metric>::WithLabelValues(std::initializer_list<std::string_view> values) {
    std::vector<std::string> key;
    key.reserve(values.size());
    for (std::string_view value : values) {
        if (IsValidUTF8(value)) {
            key.emplace_back(value);
        } else {
            key.push_back(ToValidUTF8(value));
        }
    }
    {
        std::shared_lock lock(mu_);
        if (auto it = children_.find(key); it != children_.end()) {
            return *it->second;
        }
    }
    if (key.size() != label_names_.size()) {
        throw std::logic_error("metric vector: wrong number of label values");
    }
    std::unique_lock lock(mu_);
    auto& slot = children_[std::move(key)];
    if (!slot) {
        slot = factory_();
    }
    return *slot;
}

template <class Metric>
const Metric* MetricVec<Metric>::Find(std::initializer_list<std::string_view> values) const {
    std::vector<std::string> key(values.begin(), values.end());
    std::shared_lock lock(mu_);
    auto it = children_.find(key);
    return it == children_.end() ? nullptr : it->second.get();
}

}  // namespace trevask::telemetry

#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "common/core/time.hpp"
#include "common/core/trace_context.hpp"
#include "common/logger/logger.hpp"

namespace trevask::telemetry {

enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class SpanStatus { kUnset = 0, kOk = 1, kError = 2 };

using AttributeValue = std::variant<std::string, bool, int64_t, double, std::vector<std::string>>;
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

// Sets key to value, replacing an earlier value of the same key.
void SetAttribute(Attributes& attributes, std::string key, AttributeValue value);
const AttributeValue* FindAttribute(const Attributes& attributes, std::string_view key);

// A finished span, as processors and exporters see it.
struct SpanData {
    SpanContext context;
    std::array<uint8_t, 8> parent_span_id{};  // all zero for a root span
    std::string name;
    SpanKind kind = SpanKind::kInternal;
    Time start;
    Time end;
    Attributes attributes;
    SpanStatus status = SpanStatus::kUnset;
    std::string status_message;
    std::string scope_name;  // the tracer's name
};

// Receives every sampled span when it ends.
class SpanProcessor {
 public:
    virtual ~SpanProcessor() = default;
    virtual void OnEnd(SpanData span) = 0;
    // Exports what waits, bounded by ctx, then stops.
    virtual Status Shutdown(const Context& ctx) = 0;
};

// Sends spans somewhere: a collector, standard output.
class SpanExporter {
 public:
    virtual ~SpanExporter() = default;
    virtual Status Export(const Context& ctx, const std::vector<SpanData>& spans) = 0;
    virtual Status Shutdown(const Context& ctx) = 0;
};

class TracerProvider;

// A span being recorded. Thread-safe; End may be called once, later calls do nothing. A span
// that is not sampled records nothing but still carries its identity, so that it propagates.
class Span {
 public:
    const SpanContext& GetContext() const { return context_; }
    bool IsRecording() const { return recording_; }
    void SetAttribute(std::string key, AttributeValue value);
    void SetStatus(SpanStatus status, std::string message = {});
    void End();

 private:
    friend class Tracer;
    Span(SpanData data, bool recording, std::shared_ptr<TracerProvider> provider)
        : context_(data.context),
          data_(std::move(data)),
          recording_(recording),
          provider_(std::move(provider)) {}

    const SpanContext context_;
    std::mutex mu_;
    SpanData data_;  // Guarded by mu_.
    const bool recording_;
    bool ended_ = false;  // Guarded by mu_.
    std::shared_ptr<TracerProvider> provider_;
};

// Starts spans named after one component. Cheap to copy.
class Tracer {
 public:
    Tracer() = default;  // records nothing
    Tracer(std::shared_ptr<TracerProvider> provider, std::string name)
        : provider_(std::move(provider)), name_(std::move(name)) {}

    // Starts a span whose parent is the span carried by ctx, if any. Parent-based sampling:
    // a root span is always sampled, a child follows its parent's sampled flag.
    std::shared_ptr<Span> Start(const Context& ctx, std::string name,
                                SpanKind kind = SpanKind::kInternal,
                                Attributes attributes = {}) const;

    const std::string& Name() const { return name_; }

 private:
    std::shared_ptr<TracerProvider> provider_;
    std::string name_;
};

// A context that carries the span: its identity (read by the logger and the error envelopes)
// and the span itself.
Context ContextWithSpan(const Context& ctx, const std::shared_ptr<Span>& span);
// The span a context carries, or nullptr.
std::shared_ptr<Span> SpanFromContext(const Context& ctx);

// Owns the resource and the processors. Thread-safe.
class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
    TracerProvider(Attributes resource, std::vector<std::unique_ptr<SpanProcessor>> processors,
                   const Clock* clock = &SystemClock());

    Tracer GetTracer(std::string name) { return Tracer(shared_from_this(), std::move(name)); }
    const Attributes& Resource() const { return resource_; }
    const Clock& GetClock() const { return *clock_; }

    // Hands a finished span to every processor; after Shutdown, drops it.
    void OnEnd(SpanData span);
    // Flushes and stops every processor, bounded by ctx; the first failure is returned.
    Status Shutdown(const Context& ctx);

 private:
    const Attributes resource_;
    std::vector<std::unique_ptr<SpanProcessor>> processors_;
    const Clock* clock_;
    std::atomic<bool> shut_down_{false};
};

// Hands every span to the exporter as soon as it ends.
std::unique_ptr<SpanProcessor> NewSimpleSpanProcessor(std::unique_ptr<SpanExporter> exporter);

struct BatchSettings {
    Duration batch_timeout = std::chrono::seconds(5);
    size_t max_export_batch_size = 512;
    size_t max_queue_size = 2048;
    Duration export_timeout = std::chrono::seconds(30);
};

// Collects spans and exports them from a thread of its own, every batch_timeout or as soon as
// max_export_batch_size spans wait; a span that finds max_queue_size spans waiting is dropped.
std::unique_ptr<SpanProcessor> NewBatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                                                     BatchSettings settings = {});

// Writes each span to the given stream (standard output by default) as indented JSON.
std::unique_ptr<SpanExporter> NewConsoleExporter(std::FILE* out = stdout);

// OTLP over gRPC to a collector. The endpoint is "host:port" or "http(s)://host:port"; https, or
// `secure`, switches TLS on. Spans are sent with the given resource.
Result<std::unique_ptr<SpanExporter>> NewOTLPExporter(const std::string& endpoint, bool secure,
                                                      Attributes resource,
                                                      Duration timeout = std::chrono::seconds(10));

// Settings of InitTracing; zero batch settings take 5 s, 512 and 2048.
struct TracingConfig {
    std::string ServiceName;
    std::string ServiceVersion;
    std::string Environment;
    std::string OTLPEndpoint;
    bool UseSecure = false;
    bool Enabled = false;
    bool ConsoleOutput = false;
    Duration BatchTimeout{};
    int MaxExportBatchSize = 0;
    int MaxQueueSize = 0;
    std::map<std::string, std::string> ResourceAttributes;
};

struct TracingComponents {
    std::shared_ptr<TracerProvider> TraceProvider;  // absent when tracing is disabled
    telemetry::Tracer Tracer;
    std::function<Status(const Context&)> Shutdown;
};

// Installs the process-wide tracer provider (parent-based sampling that keeps every root span,
// the OTLP exporter behind a batching processor, the console exporter) and the W3C trace
// context and baggage propagators. Disabled: a tracer that records nothing.
Result<TracingComponents> InitTracing(const Context& ctx, const TracingConfig& config,
                                      const logger::Logger& log);

// The process-wide provider: set by InitTracing, absent otherwise.
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> GetTracerProvider();

}  // namespace trevask::telemetry

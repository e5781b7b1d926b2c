#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/core/context.hpp"
#include "common/http/types.hpp"

namespace trevask::telemetry {

// Name-value pairs that travel with a request across services (W3C Baggage).
using Baggage = std::map<std::string, std::string>;

inline const ContextKey<Baggage> kBaggageKey("telemetry.baggage");

// Reads and writes request headers that carry trace context.
class TextMapPropagator {
 public:
    virtual ~TextMapPropagator() = default;
    // A context that also carries what the headers name; ctx itself when they name nothing.
    virtual Context Extract(const Context& ctx, const http::Headers& headers) const = 0;
    virtual void Inject(const Context& ctx, http::Headers& headers) const = 0;
};

// Whether a tracestate value keeps the rules of W3C Trace Context: at most 512 characters and
// 32 members, each a valid key "=" a valid value, no key twice.
bool ValidTraceState(std::string_view state);

// "traceparent" and "tracestate": the remote span becomes the parent of spans started under the
// returned context. A tracestate that is not valid is dropped.
std::shared_ptr<TextMapPropagator> NewTraceContextPropagator();
// "baggage".
std::shared_ptr<TextMapPropagator> NewBaggagePropagator();
// Each in turn.
std::shared_ptr<TextMapPropagator> NewCompositePropagator(
    std::vector<std::shared_ptr<TextMapPropagator>> parts);

// The process-wide propagator: trace context then baggage once tracing is set up; until then
// one that does nothing.
void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> propagator);
std::shared_ptr<TextMapPropagator> GetTextMapPropagator();

}  // namespace trevask::telemetry

#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/core/context.hpp"

namespace trevask {

// The identity of the span a request runs in, as W3C Trace Context describes it. Kept in core so
// that the logger and the error envelopes can read it without depending on the tracer.
struct SpanContext {
    std::array<uint8_t, 16> trace_id{};
    std::array<uint8_t, 8> span_id{};
    uint8_t trace_flags = 0;
    std::string trace_state;  // W3C tracestate, carried as received
    bool remote = false;

    // Both identifiers present and not all zero.
    bool IsValid() const;
    bool IsSampled() const { return (trace_flags & 0x01) != 0; }
    // 32 and 16 lower-case hexadecimal digits.
    std::string TraceIDHex() const;
    std::string SpanIDHex() const;
};

// The span of the current request, set by the tracer when a span starts.
inline const ContextKey<SpanContext> kSpanContextKey{"trace.span_context"};

}  // namespace trevask

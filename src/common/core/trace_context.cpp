/*
 * Checks the trace and span identifiers of a request and renders them as hexadecimal text, through
 * two helpers that work on byte arrays of either length.
 */
#include "common/core/trace_context.hpp"

#include <algorithm>

namespace trevask {
namespace {

template <size_t N>
std::string hex(const std::array<uint8_t, N>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(N * 2);
    for (uint8_t b : bytes) {
        // High four bits first, so a byte below 16 keeps its leading zero: 10 becomes "0a".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

template <size_t N>
bool allZero(const std::array<uint8_t, N>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

bool SpanContext::IsValid() const {
    return !allZero(trace_id) && !allZero(span_id);
}
std::string SpanContext::TraceIDHex() const {
    return hex(trace_id);
}
std::string SpanContext::SpanIDHex() const {
    return hex(span_id);
}

}  // namespace trevask

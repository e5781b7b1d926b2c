/*
 * Carries trace identity and baggage between request headers and a Context. Extract parses headers
 * into a new context value and hands back the context it was given when they hold nothing usable,
 * so malformed headers are ignored rather than reported. Inject does the reverse from the values
 * stored under kSpanContextKey and kBaggageKey. A composite runs several propagators in turn, and
 * one process-wide propagator, guarded by a mutex, is shared through a setter and a getter.
 */
#include "common/telemetry/propagation.hpp"

#include <algorithm>
#include <mutex>

#include "common/core/strings.hpp"
#include "common/core/trace_context.hpp"

namespace trevask::telemetry {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;  // upper case is not allowed in traceparent
}

// Decodes exactly N bytes from 2 * N lower-case hex digits. On failure out may be partly written,
// so a caller must discard it.
template <size_t N>
bool parseHex(std::string_view text, std::array<uint8_t, N>& out) {
    // Checked first so that index 2 * i + 1 below stays inside text.
    if (text.size() != N * 2) {
        return false;
    }
    for (size_t i = 0; i < N; i++) {
        int hi = hexValue(text[2 * i]);
        int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        // For "4b", hi is 4 and lo is 11, giving 4 * 16 + 11 = 75, which is 0x4b.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool isKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' ||
           c == '/';
}

// simple-key, or tenant-id "@" system-id, of W3C Trace Context.
bool validTraceStateKey(std::string_view key) {
    // Checks one piece of a key: 1 to max characters, starting with a lower-case letter, or also a
    // digit when digit_first is set.
    auto part = [](std::string_view text, size_t max, bool digit_first) {
        if (text.empty() || text.size() > max) {
            return false;
        }
        char first = text.front();
        if (!((first >= 'a' && first <= 'z') || (digit_first && first >= '0' && first <= '9'))) {
            return false;
        }
        return std::all_of(text.begin(), text.end(), isKeyChar);
    };
    // Splits at the first "@". A second one lands in the system-id, where isKeyChar refuses it.
    size_t at = key.find('@');
    if (at == std::string_view::npos) {
        return part(key, 256, false);
    }
    // Only the tenant-id may start with a digit: "1a@b" passes, while "a@1b" and a plain "1a" do
    // not.
    return part(key.substr(0, at), 241, true) && part(key.substr(at + 1), 14, false);
}

// 1 to 256 printable characters but "," and "=", not ending in a space.
bool validTraceStateValue(std::string_view value) {
    // The empty test must come first, since back() on an empty view is undefined.
    if (value.empty() || value.size() > 256 || value.back() == ' ') {
        return false;
    }
    // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
    // 0x7e).
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

}  // namespace

// An empty state passes, with no members. The length test bounds the list, which keeps the linear
// search for duplicate keys short. The collected keys are views into state, not copies.
bool ValidTraceState(std::string_view state) {
    constexpr size_t kMaxLength = 512;
    constexpr size_t kMaxMembers = 32;
    if (state.size() > kMaxLength) {
        return false;
    }
    std::vector<std::string_view> keys;
    for (std::string_view rest = state; !rest.empty();) {
        size_t comma = rest.find(',');
        std::string_view member = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // Blanks are stripped around the whole member only. One before "=" stays in the key and
        // makes it invalid.
        while (!member.empty() && (member.front() == ' ' || member.front() == '\t')) {
            member.remove_prefix(1);
        }
        while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) {
            member.remove_suffix(1);
        }
        if (member.empty()) {
            continue;  // empty list members are allowed
        }
        // Splits at the first "=". A further one falls into the value, which may not contain it.
        size_t eq = member.find('=');
        if (eq == std::string_view::npos || !validTraceStateKey(member.substr(0, eq)) ||
            !validTraceStateValue(member.substr(eq + 1))) {
            return false;
        }
        std::string_view key = member.substr(0, eq);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
            return false;
        }
        keys.push_back(key);
    }
    // Empty members were skipped before being counted, so "a=1,,b=2" has two.
    return keys.size() <= kMaxMembers;
}

namespace {

class TraceContextPropagator final : public TextMapPropagator {
 public:
    Context Extract(const Context& ctx, const http::Headers& headers) const override {
        // version "-" trace-id "-" parent-id "-" flags; later versions may append fields.
        std::string value = headers.Get("traceparent");
        // The shortest form is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, with dashes at 2, 35
        // and 52. Testing the size first makes these indexes valid.
        if (value.size() < 55 || value[2] != '-' || value[35] != '-' || value[52] != '-') {
            return ctx;
        }
        std::array<uint8_t, 1> version{};
        std::array<uint8_t, 1> flags{};
        SpanContext sc;
        // Version ff is refused, and version 00 must be exactly 55 long. A later version may be
        // longer, but only if a dash at index 55 separates the flags from what follows.
        if (!parseHex(std::string_view(value).substr(0, 2), version) || version[0] == 0xff ||
            !parseHex(std::string_view(value).substr(3, 32), sc.trace_id) ||
            !parseHex(std::string_view(value).substr(36, 16), sc.span_id) ||
            !parseHex(std::string_view(value).substr(53, 2), flags) ||
            (version[0] == 0 && value.size() != 55) || (value.size() > 55 && value[55] != '-')) {
            return ctx;
        }
        // Keeps the sampled bit alone, so flags "03" are stored as 1.
        sc.trace_flags = flags[0] & 0x01;
        sc.remote = true;
        if (!sc.IsValid()) {
            return ctx;
        }
        // Every line, in order, as one list; a state that breaks the rules is dropped, the
        // parent is kept.
        for (const std::string& line : headers.Values("tracestate")) {
            // Lines "a=1" and "b=2" become "a=1,b=2". Checking only after the join makes the
            // limits and the duplicate rule hold across lines.
            if (!sc.trace_state.empty()) {
                sc.trace_state += ',';
            }
            sc.trace_state += line;
        }
        if (!ValidTraceState(sc.trace_state)) {
            sc.trace_state.clear();
        }
        return WithValue(ctx, kSpanContextKey, sc);
    }

    void Inject(const Context& ctx, http::Headers& headers) const override {
        const SpanContext* sc = ctx.Value(kSpanContextKey);
        if (sc == nullptr || !sc->IsValid()) {
            return;
        }
        // Written as version 00 whatever version arrived, with no flag but the sampled one.
        headers.Set("traceparent", "00-" + sc->TraceIDHex() + "-" + sc->SpanIDHex() +
                                       (sc->IsSampled() ? "-01" : "-00"));
        if (!sc->trace_state.empty()) {
            headers.Set("tracestate", sc->trace_state);
        }
    }
};

class BaggagePropagator final : public TextMapPropagator {
 public:
    // Reads each baggage line member by member and skips a bad member without losing the others.
    // "user=a%20b;ttl=1, x=1" yields user "a b" and x "1". When a key repeats, the last value
    // wins. The result is built from the headers alone, without merging baggage already in ctx.
    Context Extract(const Context& ctx, const http::Headers& headers) const override {
        Baggage baggage;
        for (const std::string& header : headers.Values("baggage")) {
            std::string_view rest = header;
            while (!rest.empty()) {
                size_t comma = rest.find(',');
                std::string_view member = rest.substr(0, comma);
                rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
                member = member.substr(0, member.find(';'));  // properties are dropped
                size_t eq = member.find('=');
                if (eq == std::string_view::npos) {
                    continue;
                }
                std::string_view key = TrimSpace(member.substr(0, eq));
                auto value = http::PercentDecode(TrimSpace(member.substr(eq + 1)));
                // A value that fails to decode drops only its own member.
                if (!key.empty() && value) {
                    baggage[std::string(key)] = *value;
                }
            }
        }
        if (baggage.empty()) {
            return ctx;
        }
        return WithValue(ctx, kBaggageKey, std::move(baggage));
    }

    void Inject(const Context& ctx, http::Headers& headers) const override {
        const Baggage* baggage = ctx.Value(kBaggageKey);
        if (baggage == nullptr || baggage->empty()) {
            return;
        }
        std::string value;
        // The map iterates in key order, so equal baggage gives an equal header.
        for (const auto& [k, v] : *baggage) {
            if (!value.empty()) {
                value.push_back(',');
            }
            value += k + "=" + http::PercentEncode(v);
        }
        headers.Set("baggage", value);
    }
};

class CompositePropagator final : public TextMapPropagator {
 public:
    explicit CompositePropagator(std::vector<std::shared_ptr<TextMapPropagator>> parts)
        : parts_(std::move(parts)) {}

    Context Extract(const Context& ctx, const http::Headers& headers) const override {
        Context out = ctx;
        for (const auto& p : parts_) {
            // Each part receives the context the previous one returned, so their values
            // accumulate. With no parts, ctx comes back unchanged.
            out = p->Extract(out, headers);
        }
        return out;
    }
    void Inject(const Context& ctx, http::Headers& headers) const override {
        for (const auto& p : parts_) {
            p->Inject(ctx, headers);
        }
    }

 private:
    std::vector<std::shared_ptr<TextMapPropagator>> parts_;
};

std::mutex global_mu;
std::shared_ptr<TextMapPropagator> global_propagator;  // Guarded by global_mu.

}  // namespace

std::shared_ptr<TextMapPropagator> NewTraceContextPropagator() {
    return std::make_shared<TraceContextPropagator>();
}

std::shared_ptr<TextMapPropagator> NewBaggagePropagator() {
    return std::make_shared<BaggagePropagator>();
}

std::shared_ptr<TextMapPropagator> NewCompositePropagator(
    std::vector<std::shared_ptr<TextMapPropagator>> parts) {
    return std::make_shared<CompositePropagator>(std::move(parts));
}

// Setting null brings back the propagator that does nothing.
void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> propagator) {
    std::lock_guard lock(global_mu);
    global_propagator = std::move(propagator);
}

// The returned pointer shares ownership, so a caller can go on using its propagator after another
// has been set. The lock covers only the lookup, not the Extract or Inject that follows.
std::shared_ptr<TextMapPropagator> GetTextMapPropagator() {
    std::lock_guard lock(global_mu);
    if (!global_propagator) {
        return NewCompositePropagator({});
    }
    return global_propagator;
}

}  // namespace trevask::telemetry

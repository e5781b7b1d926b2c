/*
 * Turns a Response into HTTP/1.1 bytes in a buffer that the caller owns. serializeInto has
 * serializeHead build the head, then adds the body unless the request was a HEAD, the status
 * allows none or the body is streamed. Header octets are looked up in a table before they are
 * appended. A refused field ends the work at once, leaving out with only part of a head, so its
 * content counts only when the result is true.
 */
#include "common/http/response_serializer.hpp"

#include <algorithm>
#include <array>
#include <ctime>

namespace trevask::http::detail {
namespace {

// The text is rebuilt when the clock's second changes. Being thread_local, the cache needs no
// lock, and the reference holds the same text until this thread's next call.
const std::string& httpDate() {
    thread_local std::time_t cached_second = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[64];
        std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached = buf;
        cached_second = now;
    }
    return cached;
}

// Which octets may stand in a header name (RFC 9110 tchar) and in a value (anything but
// controls other than HTAB; obs-text is allowed).
struct HeaderOctets {
    std::array<bool, 256> name{};
    std::array<bool, 256> value{};
    constexpr HeaderOctets() {
        for (int c = 0; c < 256; c++) {
            value[c] = c == '\t' || (c >= 0x20 && c != 0x7f);
            // The search covers the listed symbols without a terminating NUL, so octet 0 stays
            // refused.
            name[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                          std::string_view::npos;
        }
    }
};
constexpr HeaderOctets kHeaderOctets;

// Appends text when every octet is allowed by the table; false, appending part of it, when not.
bool appendChecked(std::string& out, std::string_view text, const std::array<bool, 256>& allowed) {
    for (char c : text) {
        if (!allowed[static_cast<unsigned char>(c)]) {
            return false;
        }
    }
    out.append(text);
    return true;
}

}  // namespace

bool statusHasBody(int status) {
    return status >= 200 && status != 204 && status != 304;
}

bool isSendableHeaderValue(std::string_view value) {
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return kHeaderOctets.value[static_cast<unsigned char>(c)]; });
}

bool serializeHead(std::string& out, const Response& resp, bool close,
                   const std::string** bad_header) {
    out.clear();
    std::string_view reason = StatusText(resp.status);
    out.append("HTTP/1.1 ").append(std::to_string(resp.status)).append(" ");
    // If StatusText has nothing for 299, the line reads "HTTP/1.1 299 status code 299".
    out.append(reason.empty() ? "status code " + std::to_string(resp.status) : reason);
    out.append("\r\n");
    for (const auto& [name, value] : resp.headers.All()) {
        if (name.empty() || !appendChecked(out, name, kHeaderOctets.name) ||
            !appendChecked(out.append(": "), value, kHeaderOctets.value)) {
            *bad_header = &name;
            return false;
        }
        out.append("\r\n");
    }
    // A HEAD answer passes here too and so announces the size of the body it leaves out.
    if (statusHasBody(resp.status) && !resp.headers.Has("Content-Length") && !resp.stream) {
        out.append("Content-Length: ").append(std::to_string(resp.body.size())).append("\r\n");
    }
    out.append("Date: ").append(httpDate()).append("\r\n");
    if (close) {
        out.append("Connection: close\r\n");
    }
    out.append("\r\n");
    return true;
}

bool serializeInto(std::string& out, const Response& resp, bool head, bool close,
                   const std::string** bad_header) {
    // The clear in serializeHead keeps this capacity, so the body's append seldom has to
    // reallocate.
    out.reserve(256 + resp.body.size());
    if (!serializeHead(out, resp, close, bad_header)) {
        return false;
    }
    if (!head && statusHasBody(resp.status) && !resp.stream) {
        out.append(resp.body);
    }
    return true;
}

}  // namespace trevask::http::detail

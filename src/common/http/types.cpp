/*
 * Basic text handling for HTTP messages: a header list, lookup of query parameters, percent
 * coding, HTML escaping and reason phrases. Headers keeps its fields in one vector that is scanned
 * from the front, so repeated names stay apart and the earliest one wins. Query works on the raw
 * text and decodes one pair at a time through PercentDecode, which answers malformed input with
 * nullopt. The free functions keep no state between calls.
 */
#include "common/http/types.hpp"

#include <algorithm>
#include <cctype>

namespace trevask::http {

std::string Headers::Get(std::string_view name) const {
    // An absent field and one with an empty value look the same here; Find and Has tell them
    // apart.
    return Find(name).value_or("");
}

std::optional<std::string> Headers::Find(std::string_view name) const {
    if (const std::string* value = lookup(name)) {
        return *value;
    }
    return std::nullopt;
}

// The pointer leads into fields_ and holds only until the fields change, so Find copies the value
// before handing it out.
const std::string* Headers::lookup(std::string_view name) const {
    for (const auto& [k, v] : fields_) {
        if (EqualsIgnoreCase(k, name)) {
            return &v;
        }
    }
    return nullptr;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields_) {
        if (EqualsIgnoreCase(k, name)) {
            out.push_back(v);
        }
    }
    return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
    // Removing first drops all duplicates, whatever their letter case; the new field then goes to
    // the end of the list, not to the old one's place.
    Remove(name);
    Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
    if (fields_.empty()) {
        fields_.reserve(kTypicalFields);
    }
    fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

// For "b" in "a=1&b=x+y", the first round takes "a=1" and leaves "b=x+y"; the second matches and
// returns "x y".
std::optional<std::string> Request::Query(std::string_view name) const {
    std::string_view rest = raw_query;
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        // Without a further '&' this was the last pair, so rest becomes empty and ends the loop;
        // npos + 1 would wrap to 0 and yield the same text again.
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        size_t eq = pair.find('=');
        // Names are compared after decoding, so "a%62" matches "ab"; a name that does not decode
        // is passed over.
        auto key = PercentDecode(pair.substr(0, eq), true);
        if (key && *key == name) {
            if (eq == std::string_view::npos) {
                // A bare name such as "debug" counts as present with an empty value, just like
                // "debug=".
                return std::string();
            }
            // Only the first '=' splits the pair. A malformed value gives nullopt, as if the
            // parameter were absent, and later duplicates are not tried.
            return PercentDecode(pair.substr(eq + 1), true);
        }
    }
    return std::nullopt;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside text: for "%4", i + 2 equals the size and decoding
            // fails, while "%41" passes.
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            int hi = hex(text[i + 1]);
            int lo = hex(text[i + 2]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            // For "%2F", hi is 2 and lo is 15, which makes 47, the code of '/'.
            out.push_back(static_cast<char>(hi << 4 | lo));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string PercentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A plain char may be negative, which isalnum does not accept and which would give a wrong
        // index into kHex.
        auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            // Works byte by byte: a space becomes "%20", and a UTF-8 character of two bytes
            // becomes two escapes.
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
    return out;
}

// One pass over the input, so the '&' of a reference written here is not escaped again. Text that
// was already escaped is: "&lt;" becomes "&amp;lt;".
std::string EscapeHTML(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// One case per known status code: a table, long by nature.
std::string_view StatusText(int status) {
    // The views refer to string literals, so they stay valid for the whole run.
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Request Entity Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

}  // namespace trevask::http

/*
 * Builds request URLs for JSON API clients and turns unsuccessful answers into errors. A URL grows
 * from BaseURL, through segments from PathSegment, to WithQuery last; a refused address or ID
 * comes back as an error before any URL exists. Failed answers end in UnexpectedResponse, whose
 * Error carries status and body as data as well as text.
 */
#include "common/http/api.hpp"

#include <fmt/format.h>

#include <cctype>

#include "common/http/types.hpp"

namespace trevask::http {

Error UnexpectedResponse(int status, std::string_view body) {
    // The cast matters: isspace is undefined for a negative char, which bytes above 127 can be.
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) {
        body.remove_suffix(1);
    }
    return Error::WithPayload(APIError{status, std::string(body)},
                              fmt::format("Unexpected response code: {} ({})", status, body));
}

std::string RedirectNote(int status, const Headers& headers) {
    if (status < 300 || status > 399) {
        return "";
    }
    constexpr size_t kMaxLocationBytes = 512;
    std::string location = headers.Get("Location");
    // Bounds how much of a server's header ends up in the error text.
    if (location.size() > kMaxLocationBytes) {
        location.resize(kMaxLocationBytes);
        location += "...";
    }
    return fmt::format(" (redirect to {} not followed)", location.empty() ? "nowhere" : location);
}

Error UnsuccessfulResponse(int status, const Headers& headers, std::string_view body) {
    std::string note = RedirectNote(status, headers);
    if (!note.empty()) {
        // The note without its parentheses, in the place of the body.
        return UnexpectedResponse(status, std::string_view(note).substr(2, note.size() - 3));
    }
    return UnexpectedResponse(status, body);
}

Result<std::string> BaseURL(std::string_view address) {
    std::string_view rest = address;
    std::string_view scheme = "http";
    if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
        scheme = rest.substr(0, sep);
        rest.remove_prefix(sep + 3);
    }
    while (rest.ends_with('/')) {
        rest.remove_suffix(1);
    }
    if (scheme != "http" && scheme != "https") {
        return Errorf("invalid address \"{}\": unsupported scheme \"{}\"", address, scheme);
    }
    if (rest.empty()) {
        return Errorf("invalid address \"{}\": no host", address);
    }
    return fmt::format("{}://{}", scheme, rest);
}

Result<std::string> PathSegment(std::string_view what, std::string_view id) {
    if (id.empty() || id == "." || id == "..") {
        return Errorf("invalid {} \"{}\"", what, id);
    }
    return PercentEncode(id);
}

// url must not have a query yet, as the first parameter brings the "?". {"a", "1"} and {"b", ""}
// append "?a=1&b"; no parameters leave url unchanged.
std::string WithQuery(std::string url, const QueryParams& params) {
    for (size_t i = 0; i < params.size(); i++) {
        url += i == 0 ? '?' : '&';
        url += PercentEncode(params[i].first);
        if (!params[i].second.empty()) {
            url += '=';
            url += PercentEncode(params[i].second);
        }
    }
    return url;
}

}  // namespace trevask::http

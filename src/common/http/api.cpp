#include "common/http/api.hpp"

#include <fmt/format.h>

#include <cctype>

#include "common/http/types.hpp"

namespace trevask::http {

Error UnexpectedResponse(int status, std::string_view body) {
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) {
        body.remove_suffix(1);
    }
    return Error::WithPayload(APIError{status, std::string(body)},
                              fmt::format("Unexpected response code: {} ({})", status, body));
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

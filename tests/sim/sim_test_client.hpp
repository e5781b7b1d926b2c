#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <utility>

#include "common/core/context.hpp"
#include "common/http/client.hpp"
#include "common/http/types.hpp"

// Requests to a simulator, for the simulators' own tests.
namespace trevask::sim {

struct Fetched {
    int status = 0;
    http::Headers headers;
    std::string body;
    nlohmann::json doc;  // the body as JSON; discarded when it is not JSON
};

// "?name=value&..." with each value percent-encoded; empty for no parameters.
inline std::string Query(std::initializer_list<std::pair<std::string, std::string>> params) {
    std::string out;
    for (const auto& [name, value] : params) {
        out += (out.empty() ? "?" : "&") + name + "=" + http::PercentEncode(value);
    }
    return out;
}

inline Fetched Fetch(const std::string& url, const std::string& method = "GET",
                     http::Headers headers = {}) {
    const http::Client client;
    auto resp =
        client.Do(Context::Background(), {.method = method, .url = url, .headers = headers});
    EXPECT_TRUE(resp) << resp.error().Text();
    if (!resp) {
        return {};
    }
    return {.status = resp->status,
            .headers = resp->headers,
            .body = resp->body,
            .doc = nlohmann::json::parse(resp->body, nullptr, /*allow_exceptions=*/false)};
}

}  // namespace trevask::sim

#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/result.hpp"
#include "common/http/types.hpp"

// Small pieces shared by the clients of outside JSON APIs (Nomad, Consul, Vault).
namespace trevask::http {

// The status and body of a non-2xx answer, carried as the payload of the Error that
// UnexpectedResponse makes.
struct APIError {
    int Status = 0;
    std::string Body;
};

// "Unexpected response code: 404 (job not found)", as HashiCorp's own clients word it; the body
// is trimmed of trailing whitespace.
Error UnexpectedResponse(int status, std::string_view body);

// " (redirect to <Location> not followed)" for a 3xx answer, "" for any other. Calls out never
// follow a redirect, so that a token cannot leave for another host; the error says where the
// server pointed.
std::string RedirectNote(int status, const Headers& headers);

// The error of a non-2xx answer: UnexpectedResponse with the body, or for a redirect with
// "redirect to <Location> not followed".
Error UnsuccessfulResponse(int status, const Headers& headers, std::string_view body);

// The base URL of an API from its configured address: "http://host:port", "https://host:port"
// or a bare "host:port" (http). Trailing "/" are dropped; other schemes fail.
Result<std::string> BaseURL(std::string_view address);

// An ID as one percent-encoded URL path segment. "", "." and ".." are refused: as dot segments
// they would reach another endpoint once the URL is normalised. what names the ID in the error
// ("invalid job ID \"..\"").
Result<std::string> PathSegment(std::string_view what, std::string_view id);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// url + "?k=v&..." with names and values percent-encoded; a parameter with an empty value is
// written as its bare name.
std::string WithQuery(std::string url, const QueryParams& params);

}  // namespace trevask::http

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/http/router.hpp"
#include "common/logger/logger.hpp"

namespace trevask::middleware {

// Values the request logger keeps on a request for later stages and handlers.
inline constexpr std::string_view kRequestStartTimeKey = "request_start_time";  // Time, UTC
inline constexpr std::string_view kRequestIDKey = "request_id";                 // std::string
inline constexpr std::string_view kOperationKey = "operation";                  // "GET /path"
inline constexpr std::string_view kRequestLoggerKey = "request_logger";         // logger::Logger

struct RequestLogConfig {
    // Requests to exactly these paths get no id and no record.
    std::vector<std::string> SkipPaths;
    logger::Logger Logger = logger::NewNop();
};

// Gives every request an id (its X-Request-ID when that is at most 128 visible ASCII characters,
// else a new UUID; echoed in the response), a logger
// derived with request_id, and one "Request completed" record once its answer is final, also
// when the chain crashed and an outer stage answered it.
http::Handler RequestLogger(RequestLogConfig config);

// The request's derived logger, or nullptr when the request logger did not run.
const logger::Logger* GetRequestLogger(const http::RequestContext& c);
// The request id, or "" when the request logger did not run.
std::string GetRequestID(const http::RequestContext& c);
// "METHOD /path", or "" when the request logger did not run.
std::string GetOperation(const http::RequestContext& c);

}  // namespace trevask::middleware

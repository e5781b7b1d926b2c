#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "common/core/error.hpp"
#include "common/http/router.hpp"
#include "common/logger/logger.hpp"

namespace trevask::middleware {

// The error handler's answer: {"success": false, "error": {...}}, written in this member order.
struct ErrorResponse {
    bool Success = false;
    nlohmann::json Error = nlohmann::json::object();

    nlohmann::ordered_json ToJSON() const;
};

struct ErrorHandlerConfig {
    // Show the error's own text and the call stack, and details.
    bool Debug = false;
    // Shown in place of the error's text outside debug mode, when not empty.
    std::string DefaultMessage;
    // Given the first recorded error; returns true when it has answered.
    std::function<bool(http::RequestContext&, const Error&)> CustomErrorHandler;
    logger::Logger Logger = logger::NewNop();
};

// Turns the first error recorded on a request into an error answer and a "Request error"
// record, once the rest of the chain has returned.
http::Handler ErrorHandler(ErrorHandlerConfig config);

// The trace id of the span in the request's context, or "" without a valid span.
std::string TraceIDOf(const http::RequestContext& c);

}  // namespace trevask::middleware

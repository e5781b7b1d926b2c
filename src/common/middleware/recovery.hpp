#pragma once

#include <exception>
#include <functional>

#include "common/http/router.hpp"
#include "common/logger/logger.hpp"

namespace trevask::middleware {

struct RecoveryConfig {
    bool Debug = false;  // not consulted
    // Treat a crash from a broken connection as "broken pipe" and answer nothing.
    bool HandleBrokenPipe = false;
    // Given the crash; returns true when it has dealt with it.
    std::function<bool(http::RequestContext&, std::exception_ptr)> CustomRecoveryHandler;
    // Where a crash is logged when the request has no request logger.
    logger::Logger Logger = logger::NewNop();
};

// Catches an exception that escapes the rest of the chain, records it on the request as an
// internal_error "An unexpected error occurred" (the crash text as its cause), logs it and
// answers 500 with the error envelope, replacing anything written before the crash.
http::Handler Recovery(RecoveryConfig config);

}  // namespace trevask::middleware

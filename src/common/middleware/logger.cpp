#include "common/middleware/logger.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/core/clock.hpp"
#include "common/core/encoding.hpp"

namespace trevask::middleware {
namespace {

void writeCompletion(const http::RequestContext& c, const logger::Logger& log, const Time& start) {
    Duration latency = std::max(SystemClock().Now().Sub(start), Duration::zero());
    std::string client_ip = c.ClientIP();
    std::string user_agent = c.Header("User-Agent");
    std::vector<logger::Field> fields = {
        {"method", c.Method()},     {"path", c.Path()},          {"status", c.StatusCode()},
        {"latency", latency},       {"response_size", c.Size()}, {"remote_addr", client_ip},
        {"user_agent", user_agent},
    };
    if (!c.RawQuery().empty()) {
        fields.emplace_back("query", c.RawQuery());
    }
    log.Write(logger::Level::kInfo, "Request completed", fields);
}

// A request id of the caller's is kept when it is short and printable: it is echoed in a header
// and written in every record of the request.
bool acceptableRequestID(std::string_view id) {
    constexpr size_t kMaxRequestIDLength = 128;
    return !id.empty() && id.size() <= kMaxRequestIDLength &&
           std::all_of(id.begin(), id.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

http::Handler RequestLogger(RequestLogConfig config) {
    std::unordered_set<std::string> skip(config.SkipPaths.begin(), config.SkipPaths.end());
    return [skip = std::move(skip), log = std::move(config.Logger)](http::RequestContext& c) {
        if (skip.contains(c.Path())) {
            c.Next();
            return;
        }
        Time start = SystemClock().Now().UTC();
        c.Set(std::string(kRequestStartTimeKey), start);

        std::string id = c.Header("X-Request-ID");
        if (!acceptableRequestID(id)) {
            id = NewUUID();
        }
        c.SetHeader("X-Request-ID", id);
        c.Set(std::string(kOperationKey), c.Method() + " " + c.Path());
        // With tracing on, the request's span identifies every record of the request too.
        logger::Logger request_log = log.WithContext(c.Ctx()).With({{"request_id", id}});
        c.Set(std::string(kRequestIDKey), std::move(id));
        c.Set(std::string(kRequestLoggerKey), request_log);

        try {
            c.Next();
        } catch (...) {
            // The recovery stage further out answers the crash; the record waits for that answer.
            c.AfterChain([&c, request_log, start] { writeCompletion(c, request_log, start); });
            throw;
        }
        writeCompletion(c, request_log, start);
    };
}

const logger::Logger* GetRequestLogger(const http::RequestContext& c) {
    return c.GetAs<logger::Logger>(kRequestLoggerKey);
}

std::string GetRequestID(const http::RequestContext& c) {
    const std::string* id = c.GetAs<std::string>(kRequestIDKey);
    return id != nullptr ? *id : std::string();
}

std::string GetOperation(const http::RequestContext& c) {
    const std::string* op = c.GetAs<std::string>(kOperationKey);
    return op != nullptr ? *op : std::string();
}

}  // namespace trevask::middleware

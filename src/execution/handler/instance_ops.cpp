/*
 * Serves the log and restart requests for one instance by turning them into calls on the
 * operations object and its errors into HTTP answers. A log request is parsed first, then its
 * source is located and the tail read. A plain read ends there with the text, while a followed one
 * goes on with a stream that already holds the tail and becomes the response. Both handlers send
 * service errors through one mapping, so the same failure gets the same answer.
 */
#include "execution/handler/instance_ops.hpp"

#include <charconv>
#include <optional>

#include "common/errors/errors.hpp"

namespace trevask::execution::handler {
namespace {

constexpr int kDefaultTail = 100;
constexpr int kMaxTail = 10000;
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The answer to a failed instance operation: the kinds of the service's errors, and for any
// other error Nomad's failure.
void respondFailure(http::RequestContext& c, const Error& err) {
    errors::AppError app;
    if (Is(err, service::ErrInstanceNotFound)) {
        app = errors::NewNotFoundError("Instance");
    } else if (Is(err, adapters::ErrAllocationNotFound)) {
        app = errors::NewNotFoundError("Allocation");
    } else if (Is(err, adapters::ErrNoRunningAllocation)) {
        app = {.Type = errors::ErrorTypeConflict, .Message = "Instance has no running allocation"};
    } else if (Is(err, adapters::ErrTooManyLogStreams)) {
        app = {.Type = errors::ErrorTypeServiceUnavailable, .Message = "too many log streams"};
    } else {
        app = {.Type = errors::ErrorTypeServiceUnavailable, .Message = "Nomad is unavailable"};
    }
    // Set after the choice, because each branch assigns the whole of app and would wipe a cause
    // stored earlier.
    app.Cause = err;
    errors::RespondError(c, app);
}

// The initial values stand for parameters missing from the request: without a query, the last 100
// lines of stdout are read once.
struct LogQuery {
    std::string type = "stdout";
    std::string task;
    int tail = kDefaultTail;
    bool follow = false;
};

// The query of a log request, or the message of a validation error.
std::variant<LogQuery, std::string> parseLogQuery(const http::Request& req) {
    LogQuery q;
    if (auto type = req.Query("type")) {
        if (*type != "stdout" && *type != "stderr") {
            return std::string("type must be stdout or stderr");
        }
        q.type = *type;
    }
    if (auto tail = req.Query("tail")) {
        int64_t n = -1;
        auto [end, ec] = std::from_chars(tail->data(), tail->data() + tail->size(), n);
        // The whole text must be one number: "10x" stops before the end, "-5" is negative, and a
        // value too large for int64_t sets ec.
        if (tail->empty() || ec != std::errc() || end != tail->data() + tail->size() || n < 0) {
            return std::string("tail must be a number of lines from 0 to 10000");
        }
        // A larger number is lowered, not refused: 50000 becomes 10000. Taking the minimum before
        // the cast also keeps the value within int.
        q.tail = static_cast<int>(std::min<int64_t>(n, kMaxTail));
    }
    if (auto follow = req.Query("follow")) {
        if (*follow != "true" && *follow != "false") {
            return std::string("follow must be true or false");
        }
        q.follow = *follow == "true";
    }
    q.task = req.Query("task").value_or("");
    return q;
}

}  // namespace

void InstanceOpsHandler::LogsHandler(http::RequestContext& c) const {
    auto parsed = parseLogQuery(c.Req());
    if (auto* message = std::get_if<std::string>(&parsed)) {
        errors::RespondError(c, errors::NewValidationError(*message));
        return;
    }
    const LogQuery& q = std::get<LogQuery>(parsed);
    // A followed log holds its place from here: the limit is checked before Nomad is asked.
    std::optional<adapters::LogStreamSlot> slot;
    if (q.follow) {
        auto taken = ops_->TakeLogStream();
        if (!taken) {
            respondFailure(c, taken.error());
            return;
        }
        slot.emplace(std::move(*taken));
    }
    auto source = ops_->FindLogSource(c.Ctx(), c.Param("id"), q.task);
    if (!source) {
        respondFailure(c, source.error());
        return;
    }
    auto tail = ops_->TailLog(c.Ctx(), *source, q.type, q.tail);
    if (!tail) {
        respondFailure(c, tail.error());
        return;
    }
    if (!q.follow) {
        c.Data(200, kPlainText, *tail);
        return;
    }
    // The tail goes into the stream before FollowLog receives it, so the older lines come ahead of
    // the new ones. The slot is always filled here, since a request that doesn't follow has
    // already returned.
    auto stream = std::make_shared<http::ResponseStream>(ops_->Settings().log_stream_buffer);
    if (!tail->empty()) {
        (void)stream->Write(*tail);
    }
    if (Status following = ops_->FollowLog(*source, q.type, stream, std::move(*slot)); !following) {
        respondFailure(c, following.error());
        return;
    }
    // The response is touched only once following has begun, so a failure above can still be
    // answered with an ordinary error envelope.
    c.SetHeader("Content-Type", kPlainText);
    c.SetHeader("Cache-Control", "no-cache");
    c.Status(200);
    c.Resp().stream = std::move(stream);
}

void InstanceOpsHandler::RestartHandler(http::RequestContext& c) const {
    auto restarted = ops_->RestartInstance(c.Ctx(), c.Param("id"));
    if (!restarted) {
        respondFailure(c, restarted.error());
        return;
    }
    // 202 because the restart is accepted and may still be under way when the client reads the
    // answer.
    errors::RespondJSON(c, 202, {{"status", "restarting"}});
}

void InstanceOpsHandler::RegisterRoutes(http::RouteGroup& v1) const {
    // The routes keep a plain pointer to this handler, so it must outlive the router that holds
    // them.
    auto self = this;
    v1.GET("/instances/:id/logs", [self](http::RequestContext& c) { self->LogsHandler(c); });
    v1.POST("/instances/:id/restart", [self](http::RequestContext& c) { self->RestartHandler(c); });
}

}  // namespace trevask::execution::handler

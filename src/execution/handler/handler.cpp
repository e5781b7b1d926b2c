#include "execution/handler/handler.hpp"

#include <malloc.h>

#include "common/core/json.hpp"
#include "common/core/json_writer.hpp"
#include "common/errors/errors.hpp"

namespace trevask::execution::handler {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
// A listing at least this long gives back the memory it freed.
constexpr size_t kReleaseAfterListing = 500;

// {"data": data, "success": true}: the envelope's members in ascending order, the payload's in
// its own order.
void respondData(http::RequestContext& c, int status, ordered_json data) {
    // An ordered_json object writes its members in the order they were added, so the order of
    // these assignments is the order on the wire.
    ordered_json body;
    body["data"] = std::move(data);
    body["success"] = true;
    c.JSON(status, body);
}

// "." and ".." name no instance, and in a URL path they would be dot segments that reach
// another Nomad endpoint.
bool isDotSegment(std::string_view id) {
    // The comparison is exact: an ID that merely contains dots, such as "a.b", is not matched.
    return id == "." || id == "..";
}

void respondNotFound(http::RequestContext& c, Error cause) {
    // Whatever failed, the client learns only that there is no such instance.
    errors::AppError not_found = errors::NewNotFoundError("Instance");
    // The original failure stays attached as the cause, apart from the fixed message.
    not_found.Cause = std::move(cause);
    errors::RespondError(c, not_found);
}

// One instance of the health view; "mcp" holds its last MCP probe, when there was one, and an
// instance whose probes keep failing while MCP is required counts as unhealthy.
void writeHealthView(JSONWriter& out, const model::MCPInstance& instance, std::string_view endpoint,
                     const service::MCPHealth::Record* mcp, bool unhealthy) {
    out.BeginObject();
    out.Key("endpoint_url").String(endpoint);
    out.Key("health_status").String(unhealthy ? model::kHealthUnhealthy : instance.HealthStatus);
    out.Key("instance_id").String(instance.ID);
    out.Key("last_health_check").Timestamp(instance.LastHealthCheck);
    if (mcp != nullptr) {
        service::MCPHealth::WriteView(out.Key("mcp"), mcp->last);
    }
    out.Key("server_name").String(instance.ServerName);
    out.Key("started_at");
    if (instance.StartedAt) {
        out.Timestamp(*instance.StartedAt);
    } else {
        out.Null();
    }
    out.Key("status").String(instance.Status);
    out.EndObject();
}

// A listing is written straight to text as Nomad's pages arrive, and sent once it is whole: a
// listing may hold thousands of instances, and no list of them is kept. A listing that fails
// part of the way answers its error instead. Its text is made, at once, as long as the last
// listing of its kind turned out, rather than grown and copied again and again.
class ListingText {
 public:
    explicit ListingText(std::atomic<size_t>& last_size) : last_size_(last_size), out_(text_) {
        text_.reserve(last_size_.load(std::memory_order_relaxed) * 9 / 8);
    }
    JSONWriter& Out() { return out_; }
    std::string Take() {
        last_size_.store(text_.size(), std::memory_order_relaxed);
        return std::move(text_);
    }

 private:
    std::atomic<size_t>& last_size_;
    std::string text_;
    JSONWriter out_;
};

// glibc keeps what a large answer freed in the arenas of the thread that built it, where
// another worker's next listing does not find it: after a listing of many instances it goes
// back to the system, so that the resident size stays that of the service's own state.
void releaseFreedMemory(size_t listed) {
    if (listed >= kReleaseAfterListing) {
        malloc_trim(0);
    }
}

}  // namespace

std::shared_ptr<ExecutionHandler> NewExecutionHandler(
    std::shared_ptr<service::ExecutionService> execution, logger::Logger log,
    std::shared_ptr<const Config> config) {
    return std::make_shared<ExecutionHandler>(std::move(execution), std::move(log),
                                              std::move(config));
}

void ExecutionHandler::CreateInstanceHandler(http::RequestContext& c) const {
    // A missing body or one that is not a JSON object of the request's shape is refused, as is
    // one nested too deeply; "null" decodes to an empty request, as a JSON binding does.
    auto body = ParseJSON(c.Req().body);
    if (body && body->is_null()) {
        *body = nlohmann::json::object();
    }
    // The tests run left to right, so body is dereferenced only once it is known to hold a value.
    // Unparsable text, a non-object such as "[]" and a failed decode all end up as one failed
    // Result, which the single check below answers with the same message.
    auto req = !body || !body->is_object()
                   ? Result<model::ProvisionRequest>(Error::New("invalid JSON"))
                   : model::DecodeProvisionRequest(*body);
    if (!req) {
        errors::RespondError(c, errors::NewValidationError("Invalid request payload"));
        return;
    }
    // An empty name is caught here and not by the shape check; this is where a "null" body stops.
    if (req->ServerName.empty()) {
        errors::RespondError(c, errors::NewValidationError("server_name is required"));
        return;
    }
    auto info = execution_->StartInstance(c.Ctx(), *req);
    // Refusals are tested before unavailability, so an error matching both is answered as a
    // refusal, with no invitation to retry.
    if (!info && Is(info.error(), service::ErrStartRefused)) {
        // The refusal says what and why ("image not signed: ghcr.io/acme/w:1: ...", "missing
        // required secrets: a, b"). A malformed request keeps validation's own 400.
        const bool malformed = Is(info.error(), service::ErrStartInvalid);
        // A zero status leaves the choice to the error type, which gives the 400; a well-formed
        // request that was refused gets 422 instead.
        errors::RespondError(c, errors::AppError{.Type = errors::ErrorTypeValidation,
                                                 .Message = info.error().Text(),
                                                 .Cause = info.error(),
                                                 .Status = malformed ? 0 : 422});
        return;
    }
    if (!info && Is(info.error(), service::ErrStartUnavailable)) {
        // Nothing was launched: the caller may simply ask again.
        std::string message = "Nomad unavailable, try again";
        // The default message stands unless a more specific cause is found. Coordination is tested
        // first and has a fixed text, while registry and Vault failures pass on the error's own
        // text.
        if (Is(info.error(), service::ErrCoordinationUnavailable)) {
            message = "Launch coordination unavailable, try again";
        } else if (Is(info.error(), registry::ErrRegistryUnavailable) ||
                   Is(info.error(), service::ErrVaultUnavailable)) {
            message = info.error().Text();
        }
        errors::RespondError(c, errors::AppError{.Type = errors::ErrorTypeServiceUnavailable,
                                                 .Message = std::move(message),
                                                 .Cause = info.error()});
        return;
    }
    // Whatever is neither a refusal nor an outage lands here; the client message is fixed and the
    // details go in as the cause.
    if (!info) {
        errors::RespondError(c, errors::NewInternalError("Failed to start instance", info.error()));
        return;
    }
    respondData(c, 201, *info);
}

void ExecutionHandler::ListInstancesHandler(http::RequestContext& c) const {
    service::InstanceFilter filter{.ServerID = c.Req().Query("server_id").value_or(""),
                                   .Status = c.Req().Query("status").value_or("")};
    size_t listed = 0;
    {
        // {"data": [instance...], "success": true}
        ListingText text(last_listing_size_);
        JSONWriter& out = text.Out();
        out.BeginObject().Key("data").BeginArray();
        Status each = execution_->EachInstance(c.Ctx(), filter, [&](model::MCPInstance&& i) {
            model::WriteJSON(out, i);
            listed++;
        });
        if (!each) {
            errors::RespondError(
                c, errors::NewInternalError("Failed to list instances", each.error()));
            return;
        }
        out.EndArray().Key("success").Bool(true).EndObject();
        c.DataOwned(200, kJSONContentType, text.Take());
    }
    releaseFreedMemory(listed);
}

void ExecutionHandler::InstanceHandler(http::RequestContext& c) const {
    std::string id = c.Param("id");
    if (id.empty()) {
        errors::RespondError(c, errors::NewValidationError("instance ID is required"));
        return;
    }
    // Answered before the service is called, in the same form as an unknown instance.
    if (isDotSegment(id)) {
        respondNotFound(c, Errorf("no instance has the ID \"{}\"", id));
        return;
    }
    // Every lookup failure becomes a not-found answer here, unlike deletion, which reports other
    // failures as internal errors.
    auto instance = execution_->Instance(c.Ctx(), id);
    if (!instance) {
        respondNotFound(c, instance.error());
        return;
    }
    // The instance's own JSON form comes first and the optional members are appended after it,
    // each only when it applies. Secrets are skipped when null, but an empty list or object would
    // still be shown.
    ordered_json data = *instance;
    if (instance->IsTrevaskInstance) {
        data["image"] = instance->Image;
        data["image_digest"] = instance->ImageDigest;
    }
    if (!instance->Secrets.is_null()) {
        data["secrets"] = instance->Secrets;
    }
    if (auto record = execution_->MCP().Get(id)) {
        data["mcp"] = service::MCPHealth::View(record->last);
    }
    respondData(c, 200, std::move(data));
}

void ExecutionHandler::DeleteInstanceHandler(http::RequestContext& c) const {
    std::string id = c.Param("id");
    std::string server_id = c.Param("server_id");
    if (id.empty() || server_id.empty()) {
        errors::RespondError(c,
                             errors::NewValidationError("instance ID and server ID are required"));
        return;
    }
    if (isDotSegment(id)) {
        respondNotFound(c, Errorf("no instance has the ID \"{}\"", id));
        return;
    }
    Status terminated = execution_->TerminateServerInstance(c.Ctx(), server_id, id);
    // The not-found case must be separated out before the general check below, which would
    // otherwise turn it into an internal error.
    if (!terminated && Is(terminated.error(), service::ErrInstanceNotFound)) {
        respondNotFound(c, terminated.error());
        return;
    }
    if (!terminated) {
        errors::RespondError(
            c, errors::NewInternalError("Failed to terminate instance", terminated.error()));
        return;
    }
    // The doubled braces make an object with one member: the JSON library turns a list of pairs
    // that start with a string into an object, not an array.
    respondData(c, 200, ordered_json{{"message", "Instance deleted successfully"}});
}

void ExecutionHandler::InstanceHealthHandler(http::RequestContext& c) const {
    size_t listed = 0;
    {
        // {"data": {"instances": [view...], "total_count": n}, "success": true}
        const service::EndpointLookup endpoints = execution_->Endpoints(c.Ctx());
        const service::MCPHealth& mcp = execution_->MCP();
        ListingText text(last_health_view_size_);
        JSONWriter& out = text.Out();
        out.BeginObject().Key("data").BeginObject().Key("instances").BeginArray();
        Status each = execution_->EachInstance(c.Ctx(), {}, [&](model::MCPInstance&& i) {
            const std::string_view endpoint = service::ExecutionService::NeedsEndpoint(i)
                                                  ? endpoints(i.ID)
                                                  : std::string_view(i.EndpointURL);
            mcp.Read(i.ID, [&](const service::MCPHealth::Record* record) {
                writeHealthView(out, i, endpoint, record,
                                record != nullptr && mcp.Unhealthy(*record));
            });
            listed++;
        });
        if (!each) {
            errors::RespondError(
                c, errors::NewInternalError("Failed to list instances", each.error()));
            return;
        }
        out.EndArray().Key("total_count").Int(static_cast<int64_t>(listed));
        out.EndObject().Key("success").Bool(true).EndObject();
        c.DataOwned(200, kJSONContentType, text.Take());
    }
    releaseFreedMemory(listed);
}

void ExecutionHandler::RegisterRoutes(http::RouteGroup& v1) const {
    // The lambdas hold a plain pointer and no share of ownership, so this object must outlive the
    // routes registered here.
    auto self = this;
    v1.POST("/instances", [self](http::RequestContext& c) { self->CreateInstanceHandler(c); });
    v1.GET("/instances", [self](http::RequestContext& c) { self->ListInstancesHandler(c); });
    // The placeholder names must match the strings the handlers pass to Param: "server_id" and
    // "id" here, "id" alone for the single-instance GET.
    v1.DELETE("/instances/:server_id/:id",
              [self](http::RequestContext& c) { self->DeleteInstanceHandler(c); });
    v1.GET("/instances/:id", [self](http::RequestContext& c) { self->InstanceHandler(c); });
    v1.GET("/admin/instances/health",
           [self](http::RequestContext& c) { self->InstanceHealthHandler(c); });
}

}  // namespace trevask::execution::handler

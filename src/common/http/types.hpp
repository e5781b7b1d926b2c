#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/strings.hpp"

namespace trevask::http {

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
    using Field = std::pair<std::string, std::string>;

    // The first value of the field, or "" when absent.
    std::string Get(std::string_view name) const;
    std::optional<std::string> Find(std::string_view name) const;
    std::vector<std::string> Values(std::string_view name) const;
    bool Has(std::string_view name) const { return lookup(name) != nullptr; }

    // Replaces every field of that name with one value.
    void Set(std::string_view name, std::string_view value);
    void Add(std::string_view name, std::string_view value);
    void Remove(std::string_view name);

    const std::vector<Field>& All() const { return fields_; }
    size_t Size() const { return fields_.size(); }
    bool Empty() const { return fields_.empty(); }

 private:
    // Room for the fields of a usual request or answer, taken at the first field.
    static constexpr size_t kTypicalFields = 16;

    const std::string* lookup(std::string_view name) const;

    std::vector<Field> fields_;
};

using trevask::EqualsIgnoreCase;

// A request as the server received it.
struct Request {
    std::string method;
    std::string target;     // as sent: path and query
    std::string path;       // percent-decoded path
    std::string raw_query;  // text after "?", not decoded
    int version = 11;       // 10 or 11
    Headers headers;
    std::string body;
    std::string remote_addr;  // peer "ip:port"

    // The first value of a query parameter, decoded.
    std::optional<std::string> Query(std::string_view name) const;
};

class ResponseStream;

// A response as handlers build it; the server sends it once the chain has run.
struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // When set, the body is not `body` but what is written into this stream, sent with chunked
    // transfer encoding; the connection closes after it.
    std::shared_ptr<ResponseStream> stream;
};

// A request as an outbound client sends it, and the answer it gets; shared by the Client and
// the transport under it.
struct ClientRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
};

struct ClientResponse {
    int status = 0;
    Headers headers;
    // Made to its announced length at once, with kBodySlack bytes of room after it, so that a
    // reader may parse it where it is instead of copying it first.
    std::string body;
};

inline constexpr size_t kBodySlack = 64;

// Why an outbound request got no response; carried as a payload of the returned Error.
struct TransportError {
    enum class Kind { kConnect, kTimeout, kCanceled, kTooLarge, kOther };
    Kind kind = Kind::kOther;
};

// Percent-decodes text; '+' stays '+' unless plus_as_space. Fails on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space = false);

// Percent-encodes everything but the unreserved characters (RFC 3986), for a path segment or a
// query value.
std::string PercentEncode(std::string_view text);

// text with &, <, >, " and ' written as character references, for HTML.
std::string EscapeHTML(std::string_view text);

// The reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

}  // namespace trevask::http

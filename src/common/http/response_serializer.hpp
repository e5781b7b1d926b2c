#pragma once

#include <string>
#include <string_view>

#include "common/http/types.hpp"

// Internal to the server: the bytes of an answer's head, and its body when it is not streamed.
namespace trevask::http::detail {

bool statusHasBody(int status);

// Whether every octet of value may stand in a header value.
bool isSendableHeaderValue(std::string_view value);

// Writes the response into out, reusing its capacity, and checks each header on the way. A name
// or value that cannot be sent as it is (a line break would start a header of its own) stops
// the writing: the result is false and *bad_header names the field.
bool serializeInto(std::string& out, const Response& resp, bool head, bool close,
                   const std::string** bad_header);
// The same, but for the body, which the caller sends after out as it is.
bool serializeHead(std::string& out, const Response& resp, bool close,
                   const std::string** bad_header);

}  // namespace trevask::http::detail

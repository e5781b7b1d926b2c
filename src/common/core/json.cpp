/*
 * Parses JSON text under a depth limit, writes documents back to text, and holds the untemplated
 * half of JSONReader. Parsing feeds a SAX handler that stops the parser by returning false, and
 * library exceptions become error values. The json_detail readers return a reason or nothing;
 * Fail() turns the first reason into the error kept by the root reader, and from then on member()
 * returns null, which skips the remaining reads.
 */
#include "common/core/json.hpp"

namespace trevask {
namespace {

// Builds the document like the library's own parser, but stops at the first object or list
// that would lie deeper than the limit, before the value exists: the library's copy, dump and
// destruction would otherwise recurse once per level.
template <class BasicJson>
class DepthLimitedSax : public nlohmann::detail::json_sax_dom_parser<BasicJson> {
    using Base = nlohmann::detail::json_sax_dom_parser<BasicJson>;

 public:
    DepthLimitedSax(BasicJson& out, size_t max_depth) : Base(out, false), max_depth_(max_depth) {}

    bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
    bool end_object() {
        depth_--;
        return Base::end_object();
    }
    bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
    bool end_array() {
        depth_--;
        return Base::end_array();
    }
    // A template because the parser reports syntax errors and numbers too large for a double with
    // different exception types.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        error_ = e.what();
        return false;
    }

    const std::string& ErrorText() const { return error_; }

 private:
    bool enter() {
        // Counts the level being opened: with a limit of 2, "[[" passes and the third "[" makes
        // depth_ 3 and is refused. The end callbacks give the level back, so siblings do not add
        // up.
        if (++depth_ > max_depth_) {
            error_ = fmt::format("JSON nested deeper than {} levels", max_depth_);
            return false;
        }
        return true;
    }

    const size_t max_depth_;
    size_t depth_ = 0;
    std::string error_;
};

template <class BasicJson>
Result<BasicJson> parse(std::string_view text, size_t max_depth) {
    BasicJson out;
    DepthLimitedSax<BasicJson> sax(out, max_depth);
    bool ok = false;
    try {
        // The handler is passed by its own type: its methods hide the base's rather than override
        // them, so a pointer to the base would lose the depth limit.
        ok = BasicJson::sax_parse(text, &sax);
    } catch (const nlohmann::json::exception& e) {
        return Error::New(e.what());
    }
    if (!ok) {
        return Error::New(sax.ErrorText().empty() ? "invalid JSON" : sax.ErrorText());
    }
    return out;
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text, size_t max_depth) {
    return parse<nlohmann::json>(text, max_depth);
}

Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text, size_t max_depth) {
    return parse<nlohmann::ordered_json>(text, max_depth);
}

std::string JSONText(const nlohmann::json& doc) {
    // -1 writes everything on one line, false leaves non-ASCII characters unescaped, and replace
    // puts U+FFFD in place of invalid bytes.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string JSONText(const nlohmann::ordered_json& doc) {
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace json_detail {

std::string wrongType(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("is {}, not {}", value.type_name(), expected);
}

std::optional<std::string> readText(const nlohmann::json& value, std::string& out) {
    // get_ptr returns null for another type where get would throw; out is written only after this
    // test.
    const auto* text = value.get_ptr<const std::string*>();
    if (text == nullptr) {
        return wrongType(value, "text");
    }
    out = *text;
    return std::nullopt;
}

std::optional<std::string> readBool(const nlohmann::json& value, bool& out) {
    const auto* flag = value.get_ptr<const bool*>();
    if (flag == nullptr) {
        return wrongType(value, "a boolean");
    }
    out = *flag;
    return std::nullopt;
}

std::optional<std::string> readTime(const nlohmann::json& value, Time& out) {
    const auto* text = value.get_ptr<const std::string*>();
    if (text == nullptr) {
        return wrongType(value, "a time");
    }
    auto parsed = ParseRFC3339(*text);
    if (!parsed) {
        return fmt::format("is not a time: {}", parsed.error().Text());
    }
    out = *parsed;
    return std::nullopt;
}

std::optional<std::string> readObject(const nlohmann::json& value, nlohmann::json& out) {
    if (!value.is_object()) {
        return wrongType(value, "an object");
    }
    out = value;
    return std::nullopt;
}

}  // namespace json_detail

const nlohmann::json* FindMember(const nlohmann::json& doc, std::string_view name) {
    if (!doc.is_object()) {
        return nullptr;
    }
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) {
        return nullptr;
    }
    // Points into doc, so it is valid only while doc lives and this member stays in place.
    return &*it;
}

const nlohmann::json* JSONReader::member(std::string_view name) const {
    // Also null after a failure in any reader sharing the root, which is why Require checks Ok()
    // before it reports a missing member.
    return Ok() ? FindMember(doc_, name) : nullptr;
}

void JSONReader::Fail(std::string_view name, std::string_view reason) {
    if (!Ok()) {
        return;
    }
    // Empty only for an empty name in a reader without prefix, as ReadJSONValue uses for the value
    // itself. Prefix "TaskGroups[0]." and name "Name" give "TaskGroups[0].Name".
    const std::string at = path(name);
    root_->error_ = at.empty() ? Error::New(fmt::format("the document {}", reason))
                               : Error::New(fmt::format("member \"{}\" {}", at, reason));
}

Status JSONReader::Done() const {
    if (!Ok()) {
        return *root_->error_;
    }
    // Qualified because the member Ok(), which returns bool, hides the free function here.
    return trevask::Ok();
}

}  // namespace trevask

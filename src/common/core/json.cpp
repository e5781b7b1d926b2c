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
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        error_ = e.what();
        return false;
    }

    const std::string& ErrorText() const { return error_; }

 private:
    bool enter() {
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

namespace json_detail {

void throwWrongType(std::string_view name, const nlohmann::json& value, std::string_view expected) {
    throw JSONDecodeError(
        fmt::format("member \"{}\" is {}, not {}", name, value.type_name(), expected));
}

void readText(const nlohmann::json& value, std::string_view name, std::string& out) {
    if (!value.is_string()) {
        throwWrongType(name, value, "text");
    }
    out = value.get_ref<const std::string&>();
}

void readTime(const nlohmann::json& value, std::string_view name, Time& out) {
    if (!value.is_string()) {
        throwWrongType(name, value, "a time");
    }
    auto parsed = ParseRFC3339(value.get_ref<const std::string&>());
    if (!parsed) {
        throw JSONDecodeError(fmt::format("member \"{}\": {}", name, parsed.error().Text()));
    }
    out = *parsed;
}

void readTexts(const nlohmann::json& value, std::string_view name, std::vector<std::string>& out) {
    if (!value.is_array()) {
        throwWrongType(name, value, "a list of text");
    }
    std::vector<std::string> items;
    items.reserve(value.size());
    for (const nlohmann::json& item : value) {
        if (!item.is_string()) {
            throw JSONDecodeError(
                fmt::format("member \"{}\" holds {}, not text", name, item.type_name()));
        }
        items.push_back(item.get_ref<const std::string&>());
    }
    out = std::move(items);
}

void readTextMap(const nlohmann::json& value, std::string_view name,
                 std::map<std::string, std::string>& out) {
    if (!value.is_object()) {
        throwWrongType(name, value, "an object of text");
    }
    std::map<std::string, std::string> items;
    for (const auto& [key, item] : value.items()) {
        if (!item.is_string()) {
            throw JSONDecodeError(fmt::format("member \"{}\" holds {} under \"{}\", not text", name,
                                              item.type_name(), key));
        }
        items.emplace(key, item.get_ref<const std::string&>());
    }
    out = std::move(items);
}

}  // namespace json_detail
}  // namespace trevask

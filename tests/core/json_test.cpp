#include "common/core/json.hpp"

#include <gtest/gtest.h>

namespace trevask {
namespace {

std::string nested(size_t depth, std::string_view open = "{\"a\":", std::string_view close = "}") {
    std::string text;
    for (size_t i = 0; i < depth; i++) {
        text += open;
    }
    text += "1";
    for (size_t i = 0; i < depth; i++) {
        text += close;
    }
    return text;
}

TEST(ParseJSON, RefusesNestingBeyondTheLimitAndMalformedText) {
    const struct {
        std::string name;
        std::string text;
        std::string error;  // empty: parses
    } cases[] = {
        {"64 objects", nested(64), ""},
        {"65 objects", nested(65), "JSON nested deeper than 64 levels"},
        {"65 lists", nested(65, "[", "]"), "JSON nested deeper than 64 levels"},
        {"100000 objects", nested(100000), "JSON nested deeper than 64 levels"},
        // Appended rather than written "[" + ...: g++ 12 at -O3 reports a false -Wrestrict
        // overlap for operator+ of a literal and a temporary string.
        {"siblings do not add up",
         std::string("[").append(nested(60)).append(",").append(nested(60)).append("]"), ""},
        {"trailing text", "{} {}", "parse error"},
        {"truncated", "{\"a\":", "parse error"},
        {"empty", "", "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = ParseJSON(c.text);
        auto ordered = ParseOrderedJSON(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(doc.has_value()) << doc.error().Text();
            EXPECT_TRUE(ordered.has_value());
        } else {
            ASSERT_FALSE(doc.has_value());
            EXPECT_NE(doc.error().Text().find(c.error), std::string::npos) << doc.error().Text();
            EXPECT_FALSE(ordered.has_value());
        }
    }
    auto ordered = ParseOrderedJSON(R"({"b": 1, "a": 2})");
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->dump(), R"({"b":1,"a":2})");
}

struct Record {
    std::string text = "unchanged";
    bool flag = false;
    int64_t number = 0;
    Time when;
    std::vector<std::string> list;
    std::optional<std::vector<std::string>> maybe_list;
    std::map<std::string, std::string> map;
    nlohmann::json object;
};

Result<Record> decodeRecord(const nlohmann::json& doc) {
    return DecodeJSON("cannot decode record", [&] {
        Record r;
        ReadMember(doc, "text", r.text);
        ReadMember(doc, "flag", r.flag);
        ReadMember(doc, "number", r.number);
        ReadMember(doc, "when", r.when);
        ReadMember(doc, "list", r.list);
        ReadMember(doc, "maybe_list", r.maybe_list);
        ReadMember(doc, "map", r.map);
        ReadMember(doc, "object", r.object);
        return r;
    });
}

TEST(ReadMember, ChecksTheTypeOfEveryMember) {
    auto full = decodeRecord(nlohmann::json::parse(R"({
        "text": "t", "flag": true, "number": 7, "when": "2024-01-02T03:04:05.5Z",
        "list": ["a"], "maybe_list": [], "map": {"k": "v"}, "object": {"x": [1]}})"));
    ASSERT_TRUE(full) << full.error().Text();
    EXPECT_EQ(full->text, "t");
    EXPECT_TRUE(full->flag);
    EXPECT_EQ(full->number, 7);
    EXPECT_EQ(full->when.FormatRFC3339Nano(), "2024-01-02T03:04:05.5Z");
    EXPECT_EQ(full->list, std::vector<std::string>{"a"});
    ASSERT_TRUE(full->maybe_list);
    EXPECT_TRUE(full->maybe_list->empty());
    EXPECT_EQ(full->map.at("k"), "v");
    EXPECT_EQ(full->object["x"][0], 1);

    auto absent = decodeRecord(nlohmann::json::parse(R"({"text": null})"));
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->text, "unchanged");
    EXPECT_FALSE(absent->maybe_list);

    const struct {
        std::string doc;
        std::string error;
    } cases[] = {
        {R"({"text": 1})", "cannot decode record: member \"text\" is number, not text"},
        {R"({"flag": "yes"})", "cannot decode record: member \"flag\" is string, not a boolean"},
        {R"({"number": "7"})", "cannot decode record: member \"number\" is string, not a number"},
        {R"({"number": 1e300})", "cannot decode record: member \"number\" is out of range"},
        {R"({"number": 9223372036854775808})",
         "cannot decode record: member \"number\" is out of range"},
        {R"({"when": "yesterday"})", "cannot decode record: member \"when\": "},
        {R"({"list": [1]})", "cannot decode record: member \"list\" holds number, not text"},
        {R"({"maybe_list": "a"})",
         "cannot decode record: member \"maybe_list\" is string, not a list of text"},
        {R"({"map": {"k": 1}})",
         "cannot decode record: member \"map\" holds number under \"k\", not text"},
        {R"({"object": []})", "cannot decode record: member \"object\" is array, not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto r = decodeRecord(nlohmann::json::parse(c.doc));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    }
}

}  // namespace
}  // namespace trevask

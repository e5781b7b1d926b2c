/*
 * Tests JSON parsing with a nesting limit, the reading of parsed documents into C++ values, and
 * writing back to text. JSONReader takes one member after another through chained calls and
 * remembers the first problem, so callers check once at the end. ReadJSONValue applies the same
 * rules to a whole value, and DecodeJSONText starts from text. Many cases compare full messages,
 * because the path to the faulty member is part of what is promised.
 */
#include "common/core/json.hpp"

#include <gtest/gtest.h>

namespace trevask {
namespace {

// Puts depth openings before a 1 and as many closings after it: nested(2) gives {"a":{"a":1}}.
// Other brackets can be passed to nest lists instead.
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
    // The limit lies between 64 and 65 for objects and lists alike. Depth counts what is open at
    // the same time: the siblings row holds 120 objects, but never more than 61 levels with the
    // list around them.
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
        // Both parsers must agree on what they accept, so the ordered one gets the same text.
        auto ordered = ParseOrderedJSON(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(doc.has_value()) << doc.error().Text();
            EXPECT_TRUE(ordered.has_value());
        } else {
            ASSERT_FALSE(doc.has_value());
            // Only a part of the message is compared, as a parse error carries further detail
            // after these words.
            EXPECT_NE(doc.error().Text().find(c.error), std::string::npos) << doc.error().Text();
            EXPECT_FALSE(ordered.has_value());
        }
    }
    auto ordered = ParseOrderedJSON(R"({"b": 1, "a": 2})");
    ASSERT_TRUE(ordered);
    // The members come back in the order of the text; the default nlohmann::json would sort them
    // and put a before b.
    EXPECT_EQ(ordered->dump(), R"({"b":1,"a":2})");
}

struct Port {
    std::string label;
    int value = 0;
};
// Fills one Port, and is used for the elements of a list of them too. It is found through its
// argument types, so it has to stay in the namespace of Port.
void ReadJSON(JSONReader& in, Port& out) {
    // A missing label is an error, while a missing value leaves the default 0.
    in.Require("label", out.label).Read("value", out.value);
}

struct Record {
    // A start value that no document here contains shows whether a read touched the field.
    std::string text = "unchanged";
    bool flag = false;
    int64_t number = 0;
    uint16_t small = 0;
    double ratio = 0;
    Time when;
    std::vector<std::string> list;
    // The optional keeps an absent member apart from an empty list, which the plain vector above
    // cannot do.
    std::optional<std::vector<std::string>> maybe_list;
    std::map<std::string, std::string> map;
    nlohmann::json object;
    std::vector<Port> ports;
    std::string nested_name;
};

// Reads each field by name, then lets Finish decide: it returns the record if no read failed,
// otherwise the first problem behind the given prefix. The reads themselves need no checks, since
// those after a failure are skipped.
Result<Record> decodeRecord(const nlohmann::json& doc) {
    Record r;
    JSONReader in(doc);
    in.Read("text", r.text)
        .Read("flag", r.flag)
        .Read("number", r.number)
        .Read("small", r.small)
        .Read("ratio", r.ratio)
        .Read("when", r.when)
        .Read("list", r.list)
        .Read("maybe_list", r.maybe_list)
        .Read("map", r.map)
        .Read("object", r.object)
        .Read("ports", r.ports)
        .Object("nested", [&](JSONReader& nested) { nested.Require("name", r.nested_name); });
    return in.Finish("cannot decode record", std::move(r));
}

TEST(JSONReader, ReadsEveryKindOfMember) {
    // The document holds each member once, with small at 65535, the largest uint16_t, plus a
    // member no read asks for, which must not count as an error.
    auto full = decodeRecord(nlohmann::json::parse(R"({
        "text": "t", "flag": true, "number": 7, "small": 65535, "ratio": 0.5,
        "when": "2024-01-02T03:04:05.5Z", "list": ["a"], "maybe_list": [], "map": {"k": "v"},
        "object": {"x": [1]}, "ports": [{"label": "http", "value": 8080}],
        "nested": {"name": "n"}, "unknown": [1, 2]})"));
    ASSERT_TRUE(full) << full.error().Text();
    EXPECT_EQ(full->text, "t");
    EXPECT_TRUE(full->flag);
    EXPECT_EQ(full->number, 7);
    EXPECT_EQ(full->small, 65535);
    EXPECT_EQ(full->ratio, 0.5);
    EXPECT_EQ(full->when.FormatRFC3339Nano(), "2024-01-02T03:04:05.5Z");
    EXPECT_EQ(full->list, std::vector<std::string>{"a"});
    ASSERT_TRUE(full->maybe_list);
    // An empty list in the document sets the optional; it does not leave it unset.
    EXPECT_TRUE(full->maybe_list->empty());
    EXPECT_EQ(full->map.at("k"), "v");
    EXPECT_EQ(full->object["x"][0], 1);
    ASSERT_EQ(full->ports.size(), 1u);
    EXPECT_EQ(full->ports[0].label, "http");
    EXPECT_EQ(full->ports[0].value, 8080);
    EXPECT_EQ(full->nested_name, "n");

    // Absent and null members leave the field as it was; a document that is not an object has
    // no members at all.
    for (const char* doc : {R"({"text": null})", "[1]", "\"text\"", "null"}) {
        SCOPED_TRACE(doc);
        auto absent = decodeRecord(nlohmann::json::parse(doc));
        ASSERT_TRUE(absent);
        EXPECT_EQ(absent->text, "unchanged");
        EXPECT_FALSE(absent->maybe_list);
    }
}

TEST(JSONReader, NamesTheFirstMemberThatCannotBeReadByItsPath) {
    // Messages name the type found and then the type wanted. Paths use dots for members and
    // brackets for list positions, as in ports[1].label. The range rows sit just past the edge:
    // 9223372036854775808 is one above the largest int64_t and 65536 one above the largest
    // uint16_t. For a required member, null counts as missing.
    const struct {
        std::string doc;
        std::string error;
    } cases[] = {
        {R"({"text": 1})", R"(member "text" is number, not text)"},
        {R"({"flag": "yes"})", R"(member "flag" is string, not a boolean)"},
        {R"({"number": "7"})", R"(member "number" is string, not a number)"},
        {R"({"number": 1e300})", R"(member "number" is out of range)"},
        {R"({"number": 9223372036854775808})", R"(member "number" is out of range)"},
        {R"({"small": 65536})", R"(member "small" is out of range)"},
        {R"({"small": -1})", R"(member "small" is out of range)"},
        {R"({"when": "yesterday"})", R"(member "when" is not a time: )"},
        {R"({"when": 5})", R"(member "when" is number, not a time)"},
        {R"({"list": [1]})", R"(member "list[0]" is number, not text)"},
        {R"({"maybe_list": "a"})", R"(member "maybe_list" is string, not a list)"},
        {R"({"map": {"k": 1}})", R"(member "map.k" is number, not text)"},
        {R"({"object": []})", R"(member "object" is array, not an object)"},
        {R"({"ports": {}})", R"(member "ports" is object, not a list)"},
        {R"({"ports": [{"label": "a"}, 3]})", R"(member "ports[1]" is number, not an object)"},
        {R"({"ports": [{"label": "a"}, {"value": 1}]})", R"(member "ports[1].label" is missing)"},
        {R"({"ports": [{"label": "a", "value": "80"}]})",
         R"(member "ports[0].value" is string, not a number)"},
        {R"({"nested": {"name": null}})", R"(member "nested.name" is missing)"},
        {R"({"nested": "n"})", R"(member "nested" is string, not an object)"},
        // Only the first problem is told; the reads after it are skipped.
        {R"({"text": 1, "flag": 2})", R"(member "text" is number, not text)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto r = decodeRecord(nlohmann::json::parse(c.doc));
        ASSERT_FALSE(r);
        // Only the start is compared, because the row for an unreadable time ends before the
        // reason that follows it.
        EXPECT_TRUE(r.error().Text().starts_with("cannot decode record: " + c.error))
            << r.error().Text();
    }
}

TEST(ReadJSONValue, ReadsWholeDocumentsAndNamesTheirParts) {
    std::vector<Port> ports;
    ASSERT_TRUE(ReadJSONValue(nlohmann::json::parse(R"([{"label": "a"}])"), ports));
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].label, "a");

    // The outermost list has no name, so the path starts with the position: [1].label.
    auto wrong = ReadJSONValue(nlohmann::json::parse(R"([{"label": "a"}, {"label": 2}])"), ports);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Text(), R"(member "[1].label" is number, not text)");

    std::string text;
    auto not_text = ReadJSONValue(nlohmann::json::parse("[]"), text);
    ASSERT_FALSE(not_text);
    // With no path at all to show, the message speaks of the document instead of a member.
    EXPECT_EQ(not_text.error().Text(), "the document is array, not text");

    // The text is not complete JSON, so this fails in parsing, before any Port is read; the given
    // name still leads the message.
    auto decoded = DecodeJSONText<std::vector<Port>>("ports", "{");
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().Text().starts_with("ports: ")) << decoded.error().Text();
}

TEST(JSONReader, CustomFormsAndFailuresOfTheCaller) {
    // "a text or a list of texts", as a caller reads it.
    auto audience = [](std::vector<std::string>& out) {
        return [&out](const nlohmann::json& value) -> std::optional<std::string> {
            if (value.is_string()) {
                // Makes room for exactly one text first, so that out[0] exists and earlier
                // contents are gone.
                out.assign(1, "");
                return ReadJSONValue(value, out[0]) ? std::nullopt : std::optional("?");
            }
            return ReadJSONValue(value, out) ? std::nullopt
                                             : std::optional<std::string>("is not a list");
        };
    };
    std::vector<std::string> aud;
    // nlohmann::json turns a brace list into an object only if its elements are all pairs led by a
    // text. Thus the outer lists become objects, while {"a", "b"} stays a list.
    const nlohmann::json one = {{"aud", "a"}}, two = {{"aud", {"a", "b"}}}, neither = {{"aud", 1}};
    EXPECT_TRUE(JSONReader(one).Custom("aud", audience(aud)).Ok());
    EXPECT_EQ(aud, std::vector<std::string>{"a"});
    EXPECT_TRUE(JSONReader(two).Custom("aud", audience(aud)).Ok());
    EXPECT_EQ(aud.size(), 2u);
    JSONReader bad(neither);
    bad.Custom("aud", audience(aud));
    EXPECT_EQ(bad.Done().error().Text(), R"(member "aud" is not a list)");

    const nlohmann::json empty = nlohmann::json::object();
    JSONReader failed(empty);
    failed.Fail("x", "is no good");
    // The reader already holds a problem, so this second one is dropped.
    failed.Fail("y", "is worse");
    EXPECT_EQ(failed.Done().error().Text(), R"(member "x" is no good)");
}

TEST(JSONText, ReplacesInvalidUTF8InsteadOfThrowing) {
    // The literal is split because a hex escape takes in all hex digits that follow, and b is one
    // of them. The plain dump of nlohmann::json throws on the byte 0xff by default.
    nlohmann::json doc = {{"name", std::string("a\xff"
                                               "b")}};
    EXPECT_EQ(JSONText(doc),
              "{\"name\":\"a\xEF\xBF\xBD"
              "b\"}");
}

}  // namespace
}  // namespace trevask

/*
 * Checks the filter language from both sides: expressions that must parse and give a known answer,
 * and texts that must be refused at a known place. Cases go through ParseFilter, and the accepted
 * ones are then evaluated with Matches against the one JSON object doc() returns, so the wanted
 * answers depend on its values. The refused ones need no document and compare only the start of
 * the error text.
 */
#include "tests/sim/filter.hpp"

#include <gtest/gtest.h>

namespace trevask::sim {
namespace {

using nlohmann::json;

// A listed object with a field of every kind.
const json& doc() {
    // Built on the first call and shared by the cases. A list made up of name and value pairs
    // becomes an object, as Meta does, while a plain list such as Tags becomes an array. Empty
    // spells out json::array() because bare braces would give a null, which is the case Nothing
    // covers. ModifyIndex is the largest unsigned 64-bit number, which neither a signed integer
    // nor a double holds exactly.
    static const json kDoc = {
        {"ID", "mcp-trevask-weather-1"},
        {"Status", "running"},
        {"Stop", false},
        {"Priority", 50},
        {"ModifyIndex", 18446744073709551615u},
        {"Score", -1.5},
        {"Meta",
         {{"server_id", "srv-1"}, {"groups", ""}, {"a.b", "dotted"}, {"q\"k", "quoted key"}}},
        {"Tags", {"trevask-mcp-server", "v1"}},
        {"Ports", {8080, 9090}},
        {"Empty", json::array()},
        {"Nothing", nullptr},
        {"Text", "say \"hi\" \\ \xc3\xa9\n\x01"},
        {"Path", "C:\\dir"},
    };
    return kDoc;
}

// The precedence rows come in pairs that differ only in parentheses. With "and" binding tighter,
// the first reads true or (false and false), which is true; grouped the other way it is (true or
// false) and false, which is false.
TEST(Filter, MatchesAsGoBexprDoes) {
    // Raw literals hand backslashes to the filter parser untouched. The rows in ordinary literals
    // need C++ to make the tab, newline or single backslash first.
    const struct {
        std::string_view expr;
        bool want;
    } cases[] = {
        // comparisons, the literal read as the field's type
        {R"(ID == "mcp-trevask-weather-1")", true},
        {R"(ID != "mcp-trevask-weather-1")", false},
        {R"(Status == running)", true},
        {R"(Stop == false)", true},
        {R"(Stop == "false")", true},
        {R"(Stop == "nope")", false},
        {R"(Priority == 50)", true},
        {R"(Priority == "50")", true},
        {R"(Priority != 51)", true},
        {R"(ModifyIndex == 18446744073709551615)", true},
        {R"(Score == -1.5)", true},
        {R"(Meta == "x")", false},
        {R"(Meta != "x")", true},
        // selectors into objects and lists
        {R"(Meta.server_id == "srv-1")", true},
        {R"(Meta["a.b"] == "dotted")", true},
        {R"(Meta["q\"k"] == "quoted key")", true},
        {R"(Tags.1 == "v1")", true},
        // a selector that finds nothing
        {R"(Meta.missing == "x")", false},
        {R"(Meta.missing != "x")", true},
        {R"("x" in Meta.missing)", false},
        {R"("x" not in Meta.missing)", true},
        {R"(Meta.missing is empty)", true},
        {R"(Meta.missing is not empty)", false},
        {R"(Meta.missing matches ".*")", false},
        {R"(Meta.missing not matches ".*")", true},
        {R"(Missing.deep.path != "x")", true},
        {R"(ID.sub == "x")", false},
        {R"(Tags.7 == "x")", false},
        {R"(Nothing == "")", false},
        // in, contains: list elements, object keys, substrings
        {R"("trevask-mcp-server" in Tags)", true},
        {R"(Tags contains "v1")", true},
        {R"("v2" not in Tags)", true},
        {R"(Tags not contains "v1")", false},
        {R"(9090 in Ports)", true},
        {R"("server_id" in Meta)", true},
        {R"("srv-1" in Meta)", false},
        {R"("weather" in ID)", true},
        {R"(ID contains "trevask")", true},
        {R"(v1 in Tags)", true},
        // emptiness
        {R"(Empty is empty)", true},
        {R"(Tags is not empty)", true},
        {R"(Nothing is empty)", true},
        {R"(Meta.groups is empty)", true},
        {R"(Priority is empty)", false},
        // regular expressions, searched anywhere
        {R"(ID matches "^mcp-trevask-")", true},
        {R"(ID matches "weather")", true},
        {R"(ID matches "^trevask")", false},
        {R"(ID not matches "^x")", true},
        {R"(ID matches "(?i)^MCP-")", true},
        {R"(Priority matches "5")", false},
        // precedence: not binds tighter than and, and tighter than or
        {R"(Status == "running" or ID == "x" and Stop == true)", true},
        {R"((Status == "running" or ID == "x") and Stop == true)", false},
        {R"(not Status == "running" or Stop == false)", true},
        {R"(not (Status == "running" or Stop == false))", false},
        {R"(not not Stop == false)", true},
        {R"(ID == "x" or ID == "y" or Priority == 50)", true},
        {R"(Priority == 50 and Stop == false and Status == "stopped")", false},
        {"\tStatus==\"running\"\nand(Stop==false)", true},
        // literals: Go's escapes, as quoted texts write control characters, and raw strings
        {R"(Text == "say \"hi\" \\ \u00e9\n\u0001")", true},
        {R"(Text == "say \x22hi\042 \\ \U000000e9\n\x01")", true},
        {R"(Text == "say \"hi\" \\ é\n")", false},
        {"Path == `C:\\dir`", true},
        {R"(Path == "C:\\dir")", true},
    };
    // The rows share one check, so the trace names the failing expression. A parse failure ends
    // the test, since there would be no filter to evaluate; a wrong answer lets the remaining rows
    // run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        auto filter = ParseFilter(c.expr);
        ASSERT_TRUE(filter) << filter.error().Text();
        EXPECT_EQ(filter->Matches(doc()), c.want);
    }
}

TEST(Filter, RefusesWhatItCannotRead) {
    const struct {
        std::string_view expr;
        std::string_view error;  // the beginning of the error
    } cases[] = {
        {"", "1:1 (0): expected a selector"},
        {R"(ID = "x")", "1:4 (3): expected an operator"},
        {R"(ID ==)", "1:6 (5): expected a value"},
        {R"(ID == "x" and)", "1:14 (13): expected a selector"},
        {R"(ID == "x" extra)", "1:11 (10): unexpected text after the expression"},
        {R"((ID == "x")", "1:11 (10): expected \")\""},
        {"ID == \"x\"\nor ID ~ 1", "2:7 (16): expected an operator"},
        {R"(ID == "open)", "1:12 (11): unterminated string"},
        {R"(ID == "\q")", "1:8 (7): invalid escape"},
        {R"(ID == "\uD800")", "1:8 (7): invalid escape"},
        {R"(ID == "\u12")", "1:8 (7): invalid escape"},
        {R"(ID matches "(")", "1:12 (11): invalid regular expression"},
        {R"("x" Tags)", "1:5 (4): expected \"in\" or \"not in\""},
        {R"("x" in "Tags")", "1:8 (7): expected a selector"},
        {R"(and == "x")", "1:1 (0): expected a selector"},
        {R"(Meta[server_id] == "x")", "1:6 (5): expected a quoted key"},
        {R"(Meta. == "x")", "1:6 (5): expected a field name"},
        {R"(ID is "x")", "1:7 (6): expected \"empty\""},
    };
    // The error may be read only after a failed parse, hence the assertion before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        auto filter = ParseFilter(c.expr);
        ASSERT_FALSE(filter);
        EXPECT_TRUE(filter.error().Text().starts_with(c.error)) << filter.error().Text();
    }
}

}  // namespace
}  // namespace trevask::sim

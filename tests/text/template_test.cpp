/*
 * Checks rendering of job templates, the wording of their errors, and the escaping of strings for
 * HCL. The tests are tables of input and wanted output, and the template ones go through a helper
 * that parses and executes against two fixed fields.
 */
#include "common/text/template.hpp"

#include "common/text/hcl.hpp"

#include <gtest/gtest.h>

#include <map>

namespace trevask::text {
namespace {

// Parse and execution errors come back through the same result. The names job and JobTemplate
// given here reappear in the error texts.
Result<std::string> render(std::string_view text) {
    // The transparent comparison lets find take a string_view without building a string.
    static const std::map<std::string, std::string, std::less<>> values = {{"Name", "weather"},
                                                                           {"CPU", "100"}};
    auto tmpl = Template::Parse("job", text);
    if (!tmpl) {
        return tmpl.error();
    }
    return tmpl->Execute("JobTemplate", [](std::string_view field) -> std::optional<std::string> {
        auto it = values.find(field);
        // An empty optional means the field is unknown, which makes the execution fail.
        return it == values.end() ? std::nullopt : std::optional(it->second);
    });
}

TEST(Template, RendersPlaceholdersTrimMarkersAndComments) {
    // A trim marker removes all white space on its side, newlines included, up to the nearest
    // text. Closing braces without an opening pair are plain text.
    const struct {
        std::string_view text, want;
    } cases[] = {
        {"name = \"{{.Name}}\"", "name = \"weather\""},
        {"{{ .Name }}/{{.CPU}}", "weather/100"},
        {"a  \n {{- .Name -}} \n  b", "aweatherb"},
        {"a {{- .Name}} b", "aweather b"},
        {"{{/* a comment */}}x", "x"},
        {"{{/* multi\n line */ -}}\n\njob", "job"},
        {"x\n{{- /* trimmed */}}y", "xy"},
        {"no actions } { }}", "no actions } { }}"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto out = render(c.text);
        ASSERT_TRUE(out) << out.error().Text();
        EXPECT_EQ(*out, c.want);
    }
}

TEST(Template, ErrorsReadLikeGos) {
    const struct {
        std::string_view text, want;
    } cases[] = {
        {"a\nb {{.Missing}}",
         "template: job:2:4: executing \"job\" at <.Missing>: can't evaluate field Missing in "
         "type JobTemplate"},
        {"x\n{{.Name", "template: job:2: unclosed action"},
        {"{{/* open", "template: job:1: unclosed comment"},
        {"{{/* c */ .Name}}", "template: job:1: comment ends before closing delimiter"},
        {"{{if .Name}}x{{end}}",
         "template: job:1: unsupported action {{if .Name}}: only {{.Field}} placeholders and "
         "{{/* comments */}} are allowed"},
        {"{{.}}", "template: job:1: unsupported action {{.}}"},
        {"{{.Name.Inner}}", "template: job:1: unsupported action {{.Name.Inner}}"},
        {"{{ .Name | printf }}", "template: job:1: unsupported action"},
        {"{{}}", "template: job:1: unsupported action {{}}"},
        {"{{-3}}", "template: job:1: unsupported action {{-3}}"},  // no space: not a trim marker
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto out = render(c.text);
        ASSERT_FALSE(out);
        // Only the start is compared, so a wanted text may leave out the end of a message.
        EXPECT_TRUE(out.error().Text().starts_with(c.want)) << out.error().Text();
    }
}

TEST(EscapeHCLString, Cases) {
    // Only a $ or % directly before a brace is doubled: in $${c} the first $ is copied and the
    // second doubled, which gives three. The NUL case passes its length, as the literal would
    // otherwise end at the NUL.
    const struct {
        std::string in, want;
    } cases[] = {
        {"ghcr.io/acme/weather:1.2.3", "ghcr.io/acme/weather:1.2.3"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"l1\nl2\r\t", "l1\\nl2\\r\\t"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"\x1b\x7f", "\\u001b\\u007f"},
        {"${a} %{b} $x %y $${c}", "$${a} %%{b} $x %y $$${c}"},
        {"ü", "ü"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(EscapeHCLString(c.in), c.want);
    }
}

}  // namespace
}  // namespace trevask::text

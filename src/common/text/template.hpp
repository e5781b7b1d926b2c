#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"

namespace trevask::text {

// A text template in Go's template syntax, reduced to what job templates need:
//   {{.Field}}          a field of the data, spaces allowed inside the braces
//   {{- .Field -}}      trim markers: drop the whitespace before / after the action
//   {{/* comment */}}   a comment, also with trim markers
// Any other action is a parse error; a field the data lacks fails execution. Errors read like
// Go's ("template: job:3: unclosed action"). Immutable after Parse; thread-safe.
class Template {
 public:
    // Looks a field up by name; nullopt when the data has no such field. The returned text is
    // written as it stands, so escaping belongs in the lookup.
    using FieldLookup = std::function<std::optional<std::string>(std::string_view name)>;

    static Result<Template> Parse(std::string name, std::string_view text);

    // Renders the template; type_name names the data in the error for a missing field.
    Result<std::string> Execute(std::string_view type_name, const FieldLookup& lookup) const;

    const std::string& Name() const { return name_; }

    // One piece of a parsed template: literal text, or a placeholder with its position.
    struct Node {
        std::string text;   // literal text, when field is empty
        std::string field;  // the field a placeholder names
        int line = 0;
        int column = 0;
    };

 private:
    Template(std::string name, std::vector<Node> nodes)
        : name_(std::move(name)), nodes_(std::move(nodes)) {}

    std::string name_;
    std::vector<Node> nodes_;
};

}  // namespace trevask::text

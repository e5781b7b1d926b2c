#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/core/result.hpp"

namespace trevask::sim {

// A filter expression of the language Nomad and Consul take in their list calls' `filter`
// parameter (HashiCorp's go-bexpr), evaluated against a listed object's JSON:
//   selectors   Field, Field.Sub.Key, Field["key with.dots"], List.0
//   matches     Sel == V, Sel != V, Sel matches "re", Sel not matches "re", V in Sel,
//               V not in Sel, Sel contains V, Sel not contains V, Sel is empty, Sel is not empty
//   logic       not > and > or, with parentheses
//   values      "text" with Go's escapes, `raw text`, numbers, bare words (taken as text)
// A value is compared as the selected field's type: text, number or boolean. `in` looks for an
// element of a list, a key of an object or a substring of a text. A selector that finds nothing
// (a missing key anywhere on its path, or a null) is neither equal to, nor matched by, nor
// containing anything, and it is empty; so `==`, `in`, `matches`, `is not empty` are false and
// their negations true, as go-bexpr decides for a key that is not there. A field whose type does
// not fit the operator (a list compared with ==, a number with matches) is not equal, does not
// contain and does not match, where go-bexpr fails the whole call. Regular expressions are
// ECMAScript ones searched anywhere in the text; a leading "(?i)" makes them ignore case.
// Immutable once parsed and safe to share between threads.
class Filter {
 public:
    struct Node;
    // A document's top-level field by name; nullptr when it has none. A returned field need
    // only live until the next lookup.
    using FieldLookup = std::function<const nlohmann::json*(const std::string& name)>;

    bool Matches(const nlohmann::json& doc) const;
    // The same for a document given by its fields, so that a caller can evaluate an object it
    // never builds whole.
    bool Matches(const FieldLookup& field) const;

 private:
    friend Result<Filter> ParseFilter(std::string_view expression);
    explicit Filter(std::shared_ptr<const Node> root) : root_(std::move(root)) {}

    std::shared_ptr<const Node> root_;
};

// Parses an expression; the error names the line, column and byte offset where reading stopped
// ("1:7 (6): expected an operator"), as go-bexpr's parser reports it.
Result<Filter> ParseFilter(std::string_view expression);

}  // namespace trevask::sim

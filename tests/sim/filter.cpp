// g++ 12 warns of uninitialised members inside libstdc++'s <regex> (its NFA builder) when it
// builds with sanitizers at -O1; the warning is false and comes from the library's code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "tests/sim/filter.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/sim/text.hpp"

namespace trevask::sim {

using nlohmann::json;

// One node of the parsed expression. The first three kinds use only their operands; a kMatch leaf
// uses op and selector, plus value or regex where the operator needs one. The vector may hold the
// type still being defined, which std::vector allows since C++17.
struct Filter::Node {
    enum class Kind { kOr, kAnd, kNot, kMatch };
    // "x in Tags" and "Tags contains x" both become kIn, with the selector and the value in the
    // same members, so evaluation does not know which form was written.
    enum class Op { kEqual, kNotEqual, kIn, kNotIn, kEmpty, kNotEmpty, kMatches, kNotMatches };

    Kind kind = Kind::kMatch;
    std::vector<Node> operands;  // two for kOr and kAnd, one for kNot
    Op op = Op::kEqual;
    std::vector<std::string> selector;
    std::string value;
    // Set only for kMatches and kNotMatches, which dereference it without a check.
    std::optional<std::regex> regex;
};

namespace {

using Node = Filter::Node;
using Op = Node::Op;

// Reads a number only if it takes up the whole text: "12a", "" and "+5" give nothing, and so does
// a value out of range for T.
template <class T>
std::optional<T> parseNumber(std::string_view text) {
    T out{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return out;
}

// The value as the field's type reads it; a literal that type cannot read matches nothing.
bool equals(const json& field, const std::string& value) {
    switch (field.type()) {
        case json::value_t::string:
            return field.get_ref<const std::string&>() == value;
        case json::value_t::boolean: {
            auto b = ParseBool(value);
            return b && *b == field.get<bool>();
        }
        case json::value_t::number_integer:
            // Integers are compared exactly first, since a double cannot tell apart all integers
            // above 2^53. A literal such as "3.0" fails here and falls through to the comparison
            // as doubles, where it equals 3.
            if (auto n = parseNumber<int64_t>(value)) {
                return *n == field.get<int64_t>();
            }
            break;
        case json::value_t::number_unsigned:
            if (auto n = parseNumber<uint64_t>(value)) {
                return *n == field.get<uint64_t>();
            }
            break;
        case json::value_t::number_float:
            break;
        // Null, arrays and objects equal nothing. A missing field arrives as null, so == is false
        // for it even against "", and != is true.
        default:
            return false;
    }
    auto n = parseNumber<double>(value);
    return n && *n == field.get<double>();
}

// The meaning follows the field's type: an equal element of an array, a key of an object, a
// substring of a string. So "v" is not in the array ["v2"] but is in the string "v2". Other types
// contain nothing.
bool contains(const json& field, const std::string& value) {
    switch (field.type()) {
        case json::value_t::array:
            for (const json& item : field) {
                if (equals(item, value)) {
                    return true;
                }
            }
            return false;
        case json::value_t::object:
            return field.contains(value);
        case json::value_t::string:
            return field.get_ref<const std::string&>().find(value) != std::string::npos;
        default:
            return false;
    }
}

// Strings are tested on their own because json::empty() returns false for any string, even "".
// Null counts as empty and so does a missing field; 0 and false do not.
bool empty(const json& field) {
    return field.is_string() ? field.get_ref<const std::string&>().empty()
                             : field.is_null() || (field.is_structured() && field.empty());
}

// The selected field; null when the path finds nothing.
const json& select(const Filter::FieldLookup& field, const std::vector<std::string>& path) {
    // Static because the function returns a reference, which must stay valid after the call.
    static const json kMissing;
    // The first part goes through the caller's lookup and the rest walk down the JSON it returns.
    // path is never empty, since parseSelector puts at least one name in it.
    const json* at = field(path[0]);
    for (size_t i = 1; at != nullptr && i < path.size(); i++) {
        const std::string& part = path[i];
        if (at->is_object()) {
            auto it = at->find(part);
            at = it == at->end() ? nullptr : &*it;
        } else if (auto index = parseNumber<size_t>(part); at->is_array() && index) {
            at = *index < at->size() ? &(*at)[*index] : nullptr;
        } else {
            at = nullptr;
        }
    }
    return at == nullptr ? kMissing : *at;
}

// Walks the tree, evaluating the right operand of "or" and "and" only when the left has not
// decided the result. For a field that is not there, the positive comparisons are false, the
// negated ones true, and "is empty" true.
bool evaluate(const Node& node, const Filter::FieldLookup& field) {
    switch (node.kind) {
        case Node::Kind::kOr:
            return evaluate(node.operands[0], field) || evaluate(node.operands[1], field);
        case Node::Kind::kAnd:
            return evaluate(node.operands[0], field) && evaluate(node.operands[1], field);
        case Node::Kind::kNot:
            return !evaluate(node.operands[0], field);
        case Node::Kind::kMatch:
            break;
    }
    const json& value = select(field, node.selector);
    switch (node.op) {
        case Op::kEqual:
            return equals(value, node.value);
        case Op::kNotEqual:
            return !equals(value, node.value);
        case Op::kIn:
            return contains(value, node.value);
        case Op::kNotIn:
            return !contains(value, node.value);
        case Op::kEmpty:
            return empty(value);
        case Op::kNotEmpty:
            return !empty(value);
        case Op::kMatches:
        case Op::kNotMatches: {
            // The pattern may match anywhere in the string; anchors are needed to match all of it.
            // A field that is not a string never matches, so "not matches" is true for it.
            bool found = value.is_string() &&
                         std::regex_search(value.get_ref<const std::string&>(), *node.regex);
            return node.op == Op::kMatches ? found : !found;
        }
    }
    // Every operator returns above; this only gives the function an end that returns a value.
    return false;
}

bool isIdentifierStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A slash may occur inside a word but a hyphen may not. In ServiceName == svc-b the value is
// therefore read as "svc" and the rest is refused as unexpected text, so such values need quotes.
bool isIdentifierChar(char c) {
    return isIdentifierStart(c) || (c >= '0' && c <= '9') || c == '/';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A recursive descent over the expression's text; words are read where the grammar expects
// them, so a keyword is only a keyword in its place.
class Parser {
 public:
    // The parser only views the text, which must stay alive while it runs. The nodes it builds
    // hold their own strings.
    explicit Parser(std::string_view text) : text_(text) {}

    Result<Node> Parse() {
        auto node = parseOr();
        // Trailing space is skipped before the check, so only real leftovers such as a stray ")"
        // are an error.
        if (node && (skipSpace(), pos_ < text_.size())) {
            return fail("unexpected text after the expression");
        }
        return node;
    }

 private:
    Error fail(std::string_view what) const { return failAt(pos_, what); }

    // Gives the position as line:column (offset), with line and column counted from 1 and the
    // offset from 0, all in bytes. Offset 2 in "a\nb" comes out as "2:1 (2)". The position may be
    // the end of the text.
    Error failAt(size_t at, std::string_view what) const {
        int line = 1;
        size_t line_start = 0;
        for (size_t i = 0; i < at && i < text_.size(); i++) {
            if (text_[i] == '\n') {
                line++;
                line_start = i + 1;
            }
        }
        return Error::New(fmt::format("{}:{} ({}): {}", line, at - line_start + 1, at, what));
    }

    void skipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\n')) {
            pos_++;
        }
    }

    // The word at the cursor without taking it; empty when none starts there.
    std::string_view peekWord() {
        // The cursor does move past leading space, even when no word follows; parseMatch relies on
        // it staying at the operator after a failed takeWord.
        skipSpace();
        size_t end = pos_;
        if (end < text_.size() && isIdentifierStart(text_[end])) {
            while (end < text_.size() && isIdentifierChar(text_[end])) {
                end++;
            }
        }
        return text_.substr(pos_, end - pos_);
    }

    bool takeWord(std::string_view word) {
        // The whole word is compared, case included, so "order" is not taken as "or" followed by
        // "der".
        if (peekWord() != word) {
            return false;
        }
        pos_ += word.size();
        return true;
    }

    // Unlike takeWord this compares a prefix only, which suits symbols, as they may be followed
    // directly by a name or a value.
    bool takeSymbol(std::string_view symbol) {
        skipSpace();
        if (text_.substr(pos_).starts_with(symbol)) {
            pos_ += symbol.size();
            return true;
        }
        return false;
    }

    // Asked only about the first word of a selector. Later parts may be keywords, as in Meta.in,
    // while a bare value such as == empty is refused and has to be quoted.
    static bool isKeyword(std::string_view word) {
        for (std::string_view k :
             {"and", "or", "not", "in", "contains", "matches", "is", "empty"}) {
            if (word == k) {
                return true;
            }
        }
        return false;
    }

    static Node binary(Node::Kind kind, Node left, Node right) {
        Node node;
        node.kind = kind;
        node.operands.push_back(std::move(left));
        node.operands.push_back(std::move(right));
        return node;
    }

    // Each level parses its operands with the next tighter one, which sets the precedence: "or"
    // binds loosest, then "and", then "not". "A is empty or B is empty and C is empty" groups the
    // last two first.
    Result<Node> parseOr() { return parseJoined("or", Node::Kind::kOr, &Parser::parseAnd); }
    Result<Node> parseAnd() { return parseJoined("and", Node::Kind::kAnd, &Parser::parseNot); }

    // Operands joined by a word ("or", "and"), grouped from the left.
    Result<Node> parseJoined(std::string_view word, Node::Kind kind,
                             Result<Node> (Parser::*operand)()) {
        auto left = (this->*operand)();
        // An error in left ends the loop at once and is returned below as it is.
        while (left && takeWord(word)) {
            auto right = (this->*operand)();
            if (!right) {
                return right;
            }
            // The tree so far becomes the left operand, so x or y or z is built as (x or y) or z.
            left = binary(kind, std::move(*left), std::move(*right));
        }
        return left;
    }

    Result<Node> parseNot() {
        // Calling itself allows "not not x". The operand ends before any "and" or "or", so in "not
        // x and y" only x is negated.
        if (takeWord("not")) {
            auto operand = parseNot();
            if (!operand) {
                return operand;
            }
            Node node;
            node.kind = Node::Kind::kNot;
            node.operands.push_back(std::move(*operand));
            return node;
        }
        if (takeSymbol("(")) {
            // Parentheses start again at the loosest level, so a whole "or" expression may stand
            // inside them.
            auto inner = parseOr();
            // An error from inside is passed on first; otherwise a missing ")" would hide it.
            if (inner && !takeSymbol(")")) {
                return fail("expected \")\"");
            }
            return inner;
        }
        return parseMatch();
    }

    Result<Node> parseMatch() {
        skipSpace();
        const size_t start = pos_;
        // At the end of the text this is skipped and parseSelector reports the missing selector,
        // which is also what an empty expression gets.
        if (pos_ < text_.size() && !isIdentifierStart(text_[pos_])) {
            // A literal can only be the value of an "in".
            auto value = parseLiteral();
            if (!value) {
                return value.error();
            }
            const bool negated = takeWord("not");
            if (!takeWord("in")) {
                return fail(negated ? "expected \"in\"" : "expected \"in\" or \"not in\"");
            }
            return parseIn(std::move(*value), negated);
        }
        auto selector = parseSelector();
        if (!selector) {
            return selector.error();
        }
        // Taken before the next skipSpace, so the text has no trailing space if it turns out to be
        // a value.
        const std::string_view selector_text = text_.substr(start, pos_ - start);
        Node node;
        node.selector = std::move(*selector);
        // Kept for two uses: an unknown operator is reported here, and the character here tells ==
        // from != once the symbol has been taken.
        const size_t op_at = (skipSpace(), pos_);
        if (takeWord("is")) {
            node.op = takeWord("not") ? Op::kNotEmpty : Op::kEmpty;
            if (!takeWord("empty")) {
                return fail("expected \"empty\"");
            }
            return node;
        }
        const bool negated = takeWord("not");
        if (takeWord("in")) {
            // What was read as a selector is the value, a bare word.
            return parseIn(std::string(selector_text), negated);
        }
        // "not" may not stand before == or !=; such input falls through to the operator error.
        if (!negated && (takeSymbol("==") || takeSymbol("!="))) {
            node.op = text_[op_at] == '=' ? Op::kEqual : Op::kNotEqual;
        } else if (takeWord("contains")) {
            node.op = negated ? Op::kNotIn : Op::kIn;
        } else if (takeWord("matches")) {
            node.op = negated ? Op::kNotMatches : Op::kMatches;
        } else {
            return failAt(op_at,
                          "expected an operator: ==, !=, in, not in, contains, not contains, "
                          "matches, not matches, is empty, is not empty");
        }
        // A bad pattern is reported where the value starts, not where the cursor is after reading
        // it.
        const size_t value_at = (skipSpace(), pos_);
        auto value = parseValue();
        if (!value) {
            return value.error();
        }
        node.value = std::move(*value);
        if (node.op != Op::kMatches && node.op != Op::kNotMatches) {
            return node;
        }
        // A view into node.value, which is not touched again before the regex is built.
        std::string_view pattern = node.value;
        auto flags = std::regex::ECMAScript;
        // ECMAScript patterns have no inline flags, so a leading "(?i)" is cut off and turned into
        // the icase option: "(?i)^web" becomes "^web", ignoring case. Anywhere else it stays in
        // the pattern.
        if (pattern.starts_with("(?i)")) {
            pattern.remove_prefix(4);
            flags |= std::regex::icase;
        }
        // The pattern is compiled once, at parsing, so a bad one becomes an error result here
        // instead of an exception during matching.
        try {
            node.regex.emplace(pattern.begin(), pattern.end(), flags);
        } catch (const std::regex_error& e) {
            return failAt(value_at, fmt::format("invalid regular expression: {}", e.what()));
        }
        return node;
    }

    // The selector of `<value> in <selector>`; the cursor is after "in".
    Result<Node> parseIn(std::string value, bool negated) {
        auto selector = parseSelector();
        if (!selector) {
            return selector.error();
        }
        Node node;
        node.op = negated ? Op::kNotIn : Op::kIn;
        node.value = std::move(value);
        node.selector = std::move(*selector);
        return node;
    }

    // Reads a name followed by any number of .name or ["key"] parts. No space is skipped between
    // parts, so a space ends the selector and the cursor is left right after it.
    Result<std::vector<std::string>> parseSelector() {
        std::vector<std::string> path;
        std::string_view word = peekWord();
        if (word.empty() || isKeyword(word)) {
            return fail("expected a selector");
        }
        pos_ += word.size();
        path.emplace_back(word);
        while (pos_ < text_.size()) {
            if (text_[pos_] == '.') {
                pos_++;
                size_t end = pos_;
                // Unlike the first word, a later part may start with a digit, which is what lets
                // .0 index an array.
                while (end < text_.size() && isIdentifierChar(text_[end])) {
                    end++;
                }
                if (end == pos_) {
                    return fail("expected a field name after \".\"");
                }
                path.emplace_back(text_.substr(pos_, end - pos_));
                pos_ = end;
            } else if (text_[pos_] == '[') {
                pos_++;
                skipSpace();
                // Only a quoted key is accepted, so [0] is refused although parseLiteral could
                // read the number.
                if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '`')) {
                    return fail("expected a quoted key after \"[\"");
                }
                auto key = parseLiteral();
                if (!key) {
                    return key.error();
                }
                if (!takeSymbol("]")) {
                    return fail("expected \"]\"");
                }
                // A quoted key stays one part whatever it contains: Meta["a.b"] looks up the key
                // "a.b", while Meta.a.b goes down two levels.
                path.push_back(std::move(*key));
            } else {
                break;
            }
        }
        return path;
    }

    // A literal, or a bare word or dotted path taken as text.
    Result<std::string> parseValue() {
        skipSpace();
        if (pos_ < text_.size() && isIdentifierStart(text_[pos_])) {
            const size_t start = pos_;
            // Parsed only to find where the value ends; the text is returned as written, so a.b
            // stays "a.b".
            auto path = parseSelector();
            if (!path) {
                return path.error();
            }
            return std::string(text_.substr(start, pos_ - start));
        }
        return parseLiteral();
    }

    Result<std::string> parseLiteral() {
        skipSpace();
        if (pos_ >= text_.size()) {
            return fail("expected a value");
        }
        const char c = text_[pos_];
        if (c == '`') {
            // A raw string ends at the next backquote and may span lines. Backslashes are kept as
            // they are, which is handy for patterns such as \d+.
            size_t end = text_.find('`', pos_ + 1);
            if (end == std::string_view::npos) {
                return fail("unterminated raw string");
            }
            std::string out;
            for (char r : text_.substr(pos_ + 1, end - pos_ - 1)) {
                if (r != '\r') {  // Go drops carriage returns from raw strings
                    out += r;
                }
            }
            pos_ = end + 1;
            return out;
        }
        if (c == '"') {
            return parseQuoted();
        }
        // Numbers are returned as text, because the type to compare with is known only once a
        // field is selected. There is no exponent form.
        if (c == '-' || isDigit(c)) {
            const size_t start = pos_;
            size_t end = pos_ + (c == '-' ? 1 : 0);
            const size_t digits = end;
            while (end < text_.size() && isDigit(text_[end])) {
                end++;
            }
            if (end == digits) {
                return fail("expected a number");
            }
            // The dot is taken only when a digit follows it, so "1." is read as 1 and leaves the
            // dot to the caller.
            if (end + 1 < text_.size() && text_[end] == '.' && isDigit(text_[end + 1])) {
                end++;
                while (end < text_.size() && isDigit(text_[end])) {
                    end++;
                }
            }
            pos_ = end;
            return std::string(text_.substr(start, end - start));
        }
        return fail("expected a value");
    }

    // A double-quoted string with Go's escapes (strconv.Unquote).
    Result<std::string> parseQuoted() {
        std::string out;
        // Works on its own index; pos_ moves only when the closing quote is found.
        size_t i = pos_ + 1;
        auto hex = [&](size_t at, int digits) -> std::optional<uint32_t> {
            if (at + digits > text_.size()) {
                return std::nullopt;
            }
            uint32_t v = 0;
            auto [end, ec] = std::from_chars(text_.data() + at, text_.data() + at + digits, v, 16);
            // All the digits must be hexadecimal: "4g" stops after one and is refused rather than
            // read as 4.
            if (ec != std::errc() || end != text_.data() + at + digits) {
                return std::nullopt;
            }
            return v;
        };
        while (true) {
            // A line break may not stand in a quoted string as it is, only as the escape \n.
            if (i >= text_.size() || text_[i] == '\n') {
                return failAt(i, "unterminated string");
            }
            const char c = text_[i];
            if (c == '"') {
                pos_ = i + 1;
                return out;
            }
            if (c != '\\') {
                out += c;
                i++;
                continue;
            }
            if (i + 1 >= text_.size()) {
                return failAt(i, "unterminated string");
            }
            const char e = text_[i + 1];
            // Remembers the backslash for error messages, as i now moves on to the first character
            // after the escape letter.
            const size_t escape_at = i;
            i += 2;
            switch (e) {
                case 'a':
                    out += '\a';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'v':
                    out += '\v';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '"':
                    out += '"';
                    break;
                case 'x': {
                    auto v = hex(i, 2);
                    if (!v) {
                        return failAt(escape_at, "invalid escape in string");
                    }
                    out += static_cast<char>(*v);
                    i += 2;
                    break;
                }
                case 'u':
                case 'U': {
                    const int digits = e == 'u' ? 4 : 8;
                    auto v = hex(i, digits);
                    // Surrogates and values above 0x10FFFF are not code points that UTF-8 can
                    // encode.
                    if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) {
                        return failAt(escape_at, "invalid escape in string");
                    }
                    AppendUTF8(out, *v);
                    i += digits;
                    break;
                }
                default: {
                    // What remains is an octal escape of exactly three digits. The first is
                    // already in e, so two more must be left in the text.
                    if (e < '0' || e > '7' || i + 2 > text_.size()) {
                        return failAt(escape_at, "invalid escape in string");
                    }
                    uint32_t v = 0;
                    // Starts one back, at the digit held in e. \101 gives 1, then 8, then 65,
                    // which is "A".
                    for (size_t k = i - 1; k < i + 2; k++) {
                        if (text_[k] < '0' || text_[k] > '7') {
                            return failAt(escape_at, "invalid escape in string");
                        }
                        v = v * 8 + static_cast<uint32_t>(text_[k] - '0');
                    }
                    // Three octal digits reach 511, but one byte holds at most 255, so \400 is
                    // refused.
                    if (v > 255) {
                        return failAt(escape_at, "invalid escape in string");
                    }
                    out += static_cast<char>(v);
                    i += 2;
                }
            }
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

// Looks the first part of each selector up in doc itself. A document that is not an object has no
// fields, so "X is empty" is true for it.
bool Filter::Matches(const json& doc) const {
    return Matches([&](const std::string& name) -> const json* {
        if (!doc.is_object()) {
            return nullptr;
        }
        auto it = doc.find(name);
        return it == doc.end() ? nullptr : &*it;
    });
}

// Lets the caller supply top-level fields by name without building a whole document. The pointers
// it returns must stay valid while the expression is evaluated.
bool Filter::Matches(const FieldLookup& field) const {
    return evaluate(*root_, field);
}

Result<Filter> ParseFilter(std::string_view expression) {
    auto root = Parser(expression).Parse();
    if (!root) {
        return root.error();
    }
    // The tree is shared as const, so nothing alters it after parsing, and it does not refer to
    // expression any more.
    return Filter(std::make_shared<const Node>(std::move(*root)));
}

}  // namespace trevask::sim

/*
 * Reads HCL text into a Body of attributes and nested blocks by recursive descent, turning values
 * into JSON. Parse starts a Parser on the text; its body reader hands arguments to the expression
 * methods and blocks to a method that calls the body reader again. They share one cursor that only
 * moves forward, and each leaves it just past what it read. A syntax error is thrown from any
 * depth and becomes an error result in Parse.
 */
#include "tests/sim/hcl.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <set>

#include "tests/sim/text.hpp"

namespace trevask::sim::hcl {
namespace {

using nlohmann::json;

// Carries a syntax error out of the nested calls to Parse, which joins the parts into one message.
struct ParseError {
    Position pos;
    std::string summary;
    std::string detail;
};

bool isIdentStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The hyphen is part of a name, so "a-1" reads as one identifier and not as a subtraction.
bool isIdentChar(char c) {
    return isIdentStart(c) || (c >= '0' && c <= '9') || c == '-';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Good for one pass over one text. It keeps only a view, so the text must outlive the parser.
class Parser {
 public:
    explicit Parser(std::string_view text) : text_(text) {}

    Body ParseFile() {
        Body body = parseBody(/*nested=*/false);
        if (!atEnd()) {
            fail("Argument or block definition required",
                 "An argument or block definition is required here.");
        }
        return body;
    }

 private:
    // --- scanning ---

    bool atEnd() const { return pos_ >= text_.size(); }
    // Gives '\0' past the end, so loops that test for a digit or a name character stop there
    // without an atEnd() check of their own.
    char peek(size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    // Does not check for the end, so callers must know that a character is left. Columns count
    // bytes: a tab is one column, a two-byte UTF-8 letter two.
    char take() {
        char c = text_[pos_++];
        if (c == '\n') {
            line_++;
            column_ = 1;
        } else {
            column_++;
        }
        return c;
    }
    Position here() const { return {line_, column_}; }

    // Reports the cursor's current place. Code that has already read past the culprit throws
    // ParseError itself with a saved position. Being noreturn, it can end a method that must
    // return a value.
    [[noreturn]] void fail(std::string summary, std::string detail) const {
        throw ParseError{here(), std::move(summary), std::move(detail)};
    }

    // Skips spaces and comments; newlines too when newlines is set. A line comment stops
    // before its newline.
    void skip(bool newlines) {
        // A carriage return counts as a blank, so CRLF line ends work. Newlines inside a block
        // comment are skipped even when newlines is unset, so such a comment does not end an
        // argument.
        while (!atEnd()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\r' || (newlines && c == '\n')) {
                take();
            } else if (c == '#' || (c == '/' && peek(1) == '/')) {
                while (!atEnd() && peek() != '\n') {
                    take();
                }
            } else if (c == '/' && peek(1) == '*') {
                take();
                take();
                while (!atEnd() && !(peek() == '*' && peek(1) == '/')) {
                    take();
                }
                if (atEnd()) {
                    fail("Unterminated template string", "A comment is not closed.");
                }
                take();
                take();
            } else {
                break;
            }
        }
    }

    // Does not check the first character: callers test isIdentStart first, or a name could begin
    // with a digit or be empty.
    std::string identifier() {
        std::string out;
        while (!atEnd() && isIdentChar(peek())) {
            out += take();
        }
        return out;
    }

    // --- structure ---

    Body parseBody(bool nested) {
        Body body;
        // Argument names of this body only. A nested block starts its own set, and blocks are not
        // entered, so they may repeat.
        std::set<std::string> names;
        for (;;) {
            skip(/*newlines=*/true);
            // At the top level a "}" does not end the body and is refused below as a missing
            // definition. In a nested body it is left for block() to take.
            if (atEnd() || (nested && peek() == '}')) {
                return body;
            }
            if (!isIdentStart(peek())) {
                fail("Argument or block definition required",
                     "An argument or block definition is required here.");
            }
            Position start = here();
            std::string name = identifier();
            skip(/*newlines=*/false);
            // A "==" is not an assignment: "a == 1" goes to block(), which fails on the first "=".
            if (peek() == '=' && peek(1) != '=') {
                take();
                skip(/*newlines=*/false);
                // Checked before the value is read, and reported at the repeated name instead of
                // at the cursor.
                if (!names.insert(name).second) {
                    throw ParseError{start, "Attribute redefined",
                                     fmt::format("The argument \"{}\" was already set.", name)};
                }
                body.attributes.push_back({name, expression(), start});
            } else {
                body.blocks.push_back(block(std::move(name), start));
            }
            endOfItem(nested);
        }
    }

    Block block(std::string type, Position start) {
        Block out{.type = std::move(type), .labels = {}, .body = {}, .pos = start};
        // Labels may be quoted or bare, in any number. Newlines are not skipped, so the opening
        // brace must stand on the same line as the block's type.
        for (;;) {
            skip(/*newlines=*/false);
            if (peek() == '"') {
                take();
                out.labels.push_back(quoted());
            } else if (isIdentStart(peek())) {
                out.labels.push_back(identifier());
            } else {
                break;
            }
        }
        if (peek() != '{') {
            fail("Invalid block definition",
                 "Either a quoted string block label or an opening brace (\"{\") is expected "
                 "here.");
        }
        take();
        out.body = parseBody(/*nested=*/true);
        // A nested body returns only at "}" or at the end of the text, so anything else here means
        // the block was never closed.
        if (peek() != '}') {
            fail("Unclosed configuration block",
                 "There is no closing brace for this block before the end of the file.");
        }
        take();
        return out;
    }

    // After an argument or a block: the end of the line, the enclosing brace or the file.
    void endOfItem(bool nested) {
        skip(/*newlines=*/false);
        // The newline or brace is left in place for parseBody to handle. This allows "a { b = 1 }"
        // on one line but refuses "a = 1 b = 2".
        if (atEnd() || peek() == '\n' || (nested && peek() == '}')) {
            return;
        }
        // In "a = 1 + 2" the value ends after the 1, and the "+" is met here. Naming the
        // unsupported operator tells more than a missing newline would.
        if (std::string_view("+-*/%<>=!&|?:.([").find(peek()) != std::string_view::npos) {
            fail("Unsupported expression",
                 "Operators, function calls, conditionals and traversals are not supported by "
                 "the simulator.");
        }
        fail("Missing newline after argument", "An argument definition must end with a newline.");
    }

    // --- expressions ---

    json expression() {
        // Newlines are not skipped, so a value must begin on the line of its "=".
        skip(/*newlines=*/false);
        char c = peek();
        if (c == '"') {
            take();
            return quoted();
        }
        if (c == '<' && peek(1) == '<') {
            fail("Unsupported heredoc", "Heredoc strings are not supported by the simulator.");
        }
        if (c == '[') {
            take();
            return list();
        }
        if (c == '{') {
            take();
            return object();
        }
        // A minus sign belongs to a literal only when a digit follows; "-x" ends as an invalid
        // expression.
        if (isDigit(c) || (c == '-' && isDigit(peek(1)))) {
            return number();
        }
        if (isIdentStart(c)) {
            // Saved because identifier() moves the cursor past the word that the errors below must
            // point at.
            Position start = here();
            std::string word = identifier();
            if (word == "true" || word == "false") {
                return word == "true";
            }
            if (word == "null") {
                return nullptr;
            }
            if (peek() == '(') {
                throw ParseError{start, "Function calls not allowed",
                                 "Function calls are not supported by the simulator."};
            }
            throw ParseError{start, "Variables not allowed", "Variables may not be used here."};
        }
        if (atEnd() || c == '\n') {
            fail("Missing expression",
                 "Expected the start of an expression, but found the end "
                 "of the line.");
        }
        fail("Invalid expression", "Expected the start of an expression.");
    }

    // Gathers the literal's text first and picks the type by its form, not its value: "50" becomes
    // an integer, while "50.0" and "5e1" become floating-point numbers.
    json number() {
        std::string digits;
        bool fractional = false;
        if (peek() == '-') {
            digits += take();
        }
        while (isDigit(peek())) {
            digits += take();
        }
        // The dot is taken only with a digit after it. In "a = 1.x" it stays unread, and
        // endOfItem() refuses it.
        if (peek() == '.' && isDigit(peek(1))) {
            fractional = true;
            digits += take();
            while (isDigit(peek())) {
                digits += take();
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            fractional = true;
            digits += take();
            if (peek() == '+' || peek() == '-') {
                digits += take();
            }
            if (!isDigit(peek())) {
                fail("Invalid number literal", "The exponent of a number needs digits.");
            }
            while (isDigit(peek())) {
                digits += take();
            }
        }
        if (!fractional) {
            try {
                // Throws above 9223372036854775807, and the text then goes to stod below, which
                // may round it.
                return std::stoll(digits);
            } catch (const std::exception&) {
                // Too large for an integer: kept as a floating-point number, as cty would.
            }
        }
        return std::stod(digits);
    }

    json list() {
        json out = json::array();
        for (;;) {
            skip(/*newlines=*/true);
            // Tested before each item, so "[]" gives an empty array and a trailing comma is
            // accepted, as in "[1, 2,]". A second comma in a row fails in expression().
            if (peek() == ']') {
                take();
                return out;
            }
            out.push_back(expression());
            skip(/*newlines=*/true);
            if (peek() == ',') {
                take();
            } else if (peek() != ']') {
                fail("Missing item separator",
                     "Expected a comma to mark the beginning of the "
                     "next item.");
            }
        }
    }

    json object() {
        json out = json::object();
        for (;;) {
            skip(/*newlines=*/true);
            if (peek() == '}') {
                take();
                return out;
            }
            std::string key;
            if (peek() == '"') {
                take();
                key = quoted();
            } else if (isIdentStart(peek())) {
                key = identifier();
            } else {
                fail("Invalid object key", "An object key must be a name or a quoted string.");
            }
            skip(/*newlines=*/false);
            if (peek() != '=' && peek() != ':') {
                fail("Missing key/value separator",
                     "Expected an equals sign (\"=\") to mark the beginning of the attribute "
                     "value.");
            }
            take();
            // A repeated key overwrites the earlier value, so "{a = 1, a = 2}" keeps 2, unlike a
            // repeated argument in a body.
            out[key] = expression();
            // Newlines stay unread here because one is enough to separate two entries. A list
            // needs a comma.
            skip(/*newlines=*/false);
            if (peek() == ',') {
                take();
            } else if (peek() != '\n' && peek() != '}') {
                fail("Missing attribute separator",
                     "Expected a newline or comma to mark the beginning of the next attribute.");
            }
        }
    }

    // The rest of a quoted string, after its opening quote.
    std::string quoted() {
        std::string out;
        for (;;) {
            // A string, label or quoted key cannot run over a line end; a newline has to be
            // written as an escape.
            if (atEnd() || peek() == '\n') {
                fail("Unterminated template string", "No closing marker was found for the string.");
            }
            char c = take();
            if (c == '"') {
                return out;
            }
            if (c == '\\') {
                escape(out);
            } else if ((c == '$' || c == '%') && peek() == c && peek(1) == '{') {
                // The second marker must be taken here, or the next round would see it before "{"
                // and open an interpolation. "$${x}" thus gives "${x}", while "$$5" stays as it
                // is.
                take();
                out += c;  // "$${" and "%%{" stand for the literal openers
            } else if (c == '$' && peek() == '{') {
                interpolation(out);
            } else if (c == '%' && peek() == '{') {
                fail("Unsupported template directive",
                     "Template directives are not supported by the simulator.");
            } else {
                out += c;
            }
        }
    }

    // Keeps "${...}" as text: Nomad leaves runtime interpolations to its clients.
    void interpolation(std::string& out) {
        out += '$';
        // The cursor is on the "{", so the first round raises the depth to 1. For "${a{b}c}" it
        // goes 1, 2, 1, 0 and stops at the last brace. Quotes in between are copied and do not end
        // the string.
        int depth = 0;
        for (;;) {
            if (atEnd() || peek() == '\n') {
                fail("Unterminated template string", "An interpolation sequence is not closed.");
            }
            char c = take();
            out += c;
            if (c == '{') {
                depth++;
            } else if (c == '}' && --depth == 0) {
                return;
            }
        }
    }

    // Called with the backslash already taken; appends the decoded character to out.
    void escape(std::string& out) {
        if (atEnd()) {
            fail("Invalid escape sequence", "The string ends in the middle of an escape.");
        }
        char c = take();
        switch (c) {
            case 'n':
                out += '\n';
                return;
            case 'r':
                out += '\r';
                return;
            case 't':
                out += '\t';
                return;
            case '"':
                out += '"';
                return;
            case '\\':
                out += '\\';
                return;
            case 'u':
            case 'U': {
                int digits = c == 'u' ? 4 : 8;
                uint32_t cp = 0;
                for (int i = 0; i < digits; i++) {
                    // At the end of the text '\0' stands in for a digit and is refused below like
                    // any other non-digit.
                    char h = atEnd() ? '\0' : take();
                    int v = isDigit(h)               ? h - '0'
                            : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                            : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                     : -1;
                    if (v < 0) {
                        fail("Invalid escape sequence",
                             "A Unicode escape needs hexadecimal digits.");
                    }
                    cp = cp * 16 + static_cast<uint32_t>(v);
                }
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                    fail("Invalid escape sequence", "The escape is not a Unicode scalar value.");
                }
                AppendUTF8(out, cp);
                return;
            }
            default:
                fail("Invalid escape sequence",
                     fmt::format("The symbol \"{}\" is not a valid escape sequence selector.", c));
        }
    }

    std::string_view text_;
    // Offset from 0, line and column from 1. Only take() changes them, which keeps the three in
    // step.
    size_t pos_ = 0;
    int line_ = 1;
    int column_ = 1;
};

}  // namespace

Result<Body> Parse(std::string_view text, std::string_view filename) {
    try {
        return Parser(text).ParseFile();
    } catch (const ParseError& e) {
        return Errorf("{}:{},{}: {}; {}", filename, e.pos.line, e.pos.column, e.summary, e.detail);
    }
}

}  // namespace trevask::sim::hcl

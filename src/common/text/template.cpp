#include "common/text/template.hpp"

#include <algorithm>

namespace trevask::text {
namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isIdentStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isIdentChar(char c) {
    return isIdentStart(c) || (c >= '0' && c <= '9');
}

// Walks the text of one template, keeping the line count for error messages.
class Parser {
 public:
    Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

    using Node = Template::Node;

    Result<std::vector<Node>> Run() {
        std::vector<Node> nodes;
        bool trim_next = false;
        while (pos_ < text_.size()) {
            size_t open = text_.find(kOpen, pos_);
            std::string_view literal = text_.substr(pos_, open - pos_);
            if (trim_next) {
                while (!literal.empty() && isSpace(literal.front())) {
                    literal.remove_prefix(1);
                }
            }
            if (open == std::string_view::npos) {
                appendText(nodes, literal);
                break;
            }
            // "{{- " trims the whitespace before the action; "{{-3" would be a number.
            bool trim_before =
                open + 3 < text_.size() && text_[open + 2] == '-' && isSpace(text_[open + 3]);
            if (trim_before) {
                while (!literal.empty() && isSpace(literal.back())) {
                    literal.remove_suffix(1);
                }
            }
            appendText(nodes, literal);
            action_open_ = open;
            pos_ = open + kOpen.size() + (trim_before ? 1 : 0);
            int action_line = lineAt(open);
            auto action = parseAction(action_line);
            if (!action) {
                return action.error();
            }
            trim_next = action->trim_after;
            if (!action->field.empty()) {
                nodes.push_back({.text = {},
                                 .field = std::move(action->field),
                                 .line = action_line,
                                 .column = action->column});
            }
        }
        return nodes;
    }

 private:
    struct Action {
        std::string field;  // empty for a comment
        int column = 0;
        bool trim_after = false;
    };

    static void appendText(std::vector<Node>& nodes, std::string_view text) {
        if (text.empty()) {
            return;
        }
        if (!nodes.empty() && nodes.back().field.empty()) {
            nodes.back().text.append(text);
        } else {
            nodes.push_back({.text = std::string(text), .field = {}, .line = 0, .column = 0});
        }
    }

    int lineAt(size_t pos) const {
        return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + pos, '\n'));
    }

    int columnAt(size_t pos) const {
        size_t nl = text_.rfind('\n', pos == 0 ? 0 : pos - 1);
        return static_cast<int>(nl == std::string_view::npos || pos == 0 ? pos : pos - nl - 1);
    }

    Error errorAt(int line, std::string_view message) const {
        return Errorf("template: {}:{}: {}", name_, line, message);
    }

    void skipSpaces() {
        while (pos_ < text_.size() && isSpace(text_[pos_])) {
            pos_++;
        }
    }

    // Reads the end of an action: optional spaces, an optional " -" trim marker and "}}".
    Result<bool> closeAction(int line, bool after_comment) {
        size_t start = pos_;
        skipSpaces();
        bool spaced = pos_ > start;
        bool trim_after = false;
        if (spaced && pos_ < text_.size() && text_[pos_] == '-' &&
            text_.substr(pos_ + 1, kClose.size()) == kClose) {
            trim_after = true;
            pos_++;
        }
        if (text_.substr(pos_, kClose.size()) != kClose) {
            if (after_comment) {
                return errorAt(line, "comment ends before closing delimiter");
            }
            if (pos_ >= text_.size() || text_.find(kClose, pos_) == std::string_view::npos) {
                return errorAt(line, "unclosed action");
            }
            return unsupported(line);
        }
        pos_ += kClose.size();
        return trim_after;
    }

    Error unsupported(int line) const {
        size_t end = text_.find(kClose, pos_);
        std::string_view action = text_.substr(action_open_, end + kClose.size() - action_open_);
        return errorAt(line, fmt::format("unsupported action {}: only {{{{.Field}}}} "
                                         "placeholders and {{{{/* comments */}}}} are allowed",
                                         action));
    }

    Result<Action> parseAction(int line) {
        skipSpaces();
        Action action;
        if (text_.substr(pos_, 2) == "/*") {
            size_t end = text_.find("*/", pos_ + 2);
            if (end == std::string_view::npos) {
                return errorAt(line, "unclosed comment");
            }
            pos_ = end + 2;
            auto trim = closeAction(line, /*after_comment=*/true);
            if (!trim) {
                return trim.error();
            }
            action.trim_after = *trim;
            return action;
        }
        if (pos_ >= text_.size() || text_.find(kClose, pos_) == std::string_view::npos) {
            return errorAt(line, "unclosed action");
        }
        if (text_[pos_] != '.' || pos_ + 1 >= text_.size() || !isIdentStart(text_[pos_ + 1])) {
            return unsupported(line);
        }
        action.column = columnAt(pos_);
        size_t begin = ++pos_;
        while (pos_ < text_.size() && isIdentChar(text_[pos_])) {
            pos_++;
        }
        action.field = std::string(text_.substr(begin, pos_ - begin));
        auto trim = closeAction(line, /*after_comment=*/false);
        if (!trim) {
            return trim.error();
        }
        action.trim_after = *trim;
        return action;
    }

    std::string_view name_;
    std::string_view text_;
    size_t pos_ = 0;
    size_t action_open_ = 0;  // where the action being read begins
};

}  // namespace

Result<Template> Template::Parse(std::string name, std::string_view text) {
    auto nodes = Parser(name, text).Run();
    if (!nodes) {
        return nodes.error();
    }
    return Template(std::move(name), std::move(*nodes));
}

Result<std::string> Template::Execute(std::string_view type_name, const FieldLookup& lookup) const {
    std::string out;
    for (const Node& node : nodes_) {
        if (node.field.empty()) {
            out += node.text;
            continue;
        }
        auto value = lookup(node.field);
        if (!value) {
            return Errorf(
                "template: {}:{}:{}: executing \"{}\" at <.{}>: can't evaluate field {} in type "
                "{}",
                name_, node.line, node.column, name_, node.field, node.field, type_name);
        }
        out += *value;
    }
    return out;
}

}  // namespace trevask::text

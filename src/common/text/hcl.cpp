#include "common/text/hcl.hpp"

#include <fmt/format.h>

namespace trevask::text {

std::string EscapeHCLString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        auto uc = static_cast<unsigned char>(c);
        bool opens_template = (c == '$' || c == '%') && i + 1 < text.size() && text[i + 1] == '{';
        if (opens_template) {
            out += c;  // "$${" and "%%{" are HCL's literal "${" and "%{"
            out += c;
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (uc < 0x20 || uc == 0x7F) {
            out += fmt::format("\\u{:04x}", uc);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace trevask::text

#pragma once

#include <cstdint>

namespace trevask::logger {

// The file and line of a logging call. std::source_location needs a compiler builtin that
// clang 14 lacks, while __builtin_FILE and __builtin_LINE, which both compilers have, give the
// caller's position when used as default arguments, however deeply nested.
class SourceLocation {
 public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            uint32_t line = __builtin_LINE()) noexcept {
        return SourceLocation(file, line);
    }

    constexpr SourceLocation() noexcept = default;
    constexpr SourceLocation(const char* file, uint32_t line) noexcept : file_(file), line_(line) {}

    constexpr const char* file_name() const noexcept { return file_; }
    constexpr uint32_t line() const noexcept { return line_; }

 private:
    const char* file_ = "";
    uint32_t line_ = 0;
};

}  // namespace trevask::logger

// Stack traces for severe records. Capturing takes only the return addresses (a few
// microseconds). Each address is then named once and remembered in a bounded cache: functions
// of the executable from its own symbol table, read once into a small sorted index; functions
// of shared libraries from the dynamic linker's tables (dladdr), which are already in memory.
// Nothing else is loaded, so the first severe record costs a few hundred kilobytes at most and
// later ones nothing. Each frame also names its module and offset, which addr2line turns into a
// file and line with the build's debug information.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/logger/core.hpp"

namespace trevask::logger {
namespace {

constexpr int kMaxFrames = 64;
// Distinct return addresses remembered; a service has far fewer logging call paths.
constexpr size_t kCacheLimit = 4096;

struct Frame {
    std::string function;  // demangled; empty when unknown
    std::string location;  // "module+0xoffset"
};

std::string demangle(const char* name) {
    if (name == nullptr || *name == '\0') {
        return {};
    }
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

bool readAt(int fd, void* out, size_t size, off_t offset) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
        ssize_t n = ::pread(fd, p, size, offset);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// The function symbols of the running executable, from the .symtab of its file: the dynamic
// symbol table alone does not name the executable's own functions. Names stay in the file and
// are read when an address is first named.
class ExecutableSymbols {
 public:
    ExecutableSymbols() {
        fd_ = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (fd_ < 0 || !load()) {
            symbols_.clear();
        }
    }
    ~ExecutableSymbols() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ExecutableSymbols(const ExecutableSymbols&) = delete;
    ExecutableSymbols& operator=(const ExecutableSymbols&) = delete;

    // The mangled name of the function holding the link-time address, or empty.
    std::string NameAt(uintptr_t address) const {
        auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                                   [](uintptr_t a, const Symbol& s) { return a < s.address; });
        if (it == symbols_.begin()) {
            return {};
        }
        --it;
        if (address >= it->address + it->size) {
            return {};
        }
        std::string name;
        std::array<char, 256> chunk;
        for (off_t at = strtab_offset_ + it->name; name.size() < 4096; at += chunk.size()) {
            ssize_t n = ::pread(fd_, chunk.data(), chunk.size(), at);
            if (n <= 0) {
                break;
            }
            std::string_view piece(chunk.data(), static_cast<size_t>(n));
            size_t end = piece.find('\0');
            name.append(piece.substr(0, end));
            if (end != std::string_view::npos) {
                break;
            }
        }
        return name;
    }

 private:
    struct Symbol {
        uintptr_t address;
        uint32_t size;
        uint32_t name;  // offset in the string table
    };

    bool load() {
        Elf64_Ehdr header;
        if (!readAt(fd_, &header, sizeof(header), 0) ||
            std::string_view(reinterpret_cast<const char*>(header.e_ident), 4) != ELFMAG ||
            header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr)) {
            return false;
        }
        std::vector<Elf64_Shdr> sections(header.e_shnum);
        if (!readAt(fd_, sections.data(), sections.size() * sizeof(Elf64_Shdr),
                    static_cast<off_t>(header.e_shoff))) {
            return false;
        }
        for (const Elf64_Shdr& section : sections) {
            if (section.sh_type != SHT_SYMTAB || section.sh_link >= sections.size() ||
                section.sh_entsize != sizeof(Elf64_Sym)) {
                continue;
            }
            strtab_offset_ = static_cast<off_t>(sections[section.sh_link].sh_offset);
            std::vector<Elf64_Sym> batch(1024);
            const size_t count = section.sh_size / sizeof(Elf64_Sym);
            for (size_t first = 0; first < count; first += batch.size()) {
                size_t n = std::min(batch.size(), count - first);
                if (!readAt(fd_, batch.data(), n * sizeof(Elf64_Sym),
                            static_cast<off_t>(section.sh_offset + first * sizeof(Elf64_Sym)))) {
                    return false;
                }
                for (size_t i = 0; i < n; i++) {
                    const Elf64_Sym& sym = batch[i];
                    if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_value != 0 &&
                        sym.st_size != 0) {
                        symbols_.push_back(
                            {sym.st_value, static_cast<uint32_t>(sym.st_size), sym.st_name});
                    }
                }
            }
            std::sort(symbols_.begin(), symbols_.end(),
                      [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
            symbols_.shrink_to_fit();
            return true;
        }
        return false;
    }

    int fd_ = -1;
    off_t strtab_offset_ = 0;
    std::vector<Symbol> symbols_;
};

// Where the running executable was loaded; link-time addresses are relative to it.
uintptr_t executableBase() {
    uintptr_t base = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            // The first object reported is the executable itself.
            *static_cast<uintptr_t*>(out) = info->dlpi_addr;
            return 1;
        },
        &base);
    return base;
}

// Names return addresses. Never destroyed: records may be written during static destruction.
// Thread-safe: the cache is locked, the symbol index is read-only once built.
class Symbolizer {
 public:
    static Symbolizer& Instance() {
        static auto* symbolizer = new Symbolizer();
        return *symbolizer;
    }

    Frame Resolve(uintptr_t pc) {
        {
            std::lock_guard lock(mu_);
            if (auto it = cache_.find(pc); it != cache_.end()) {
                return it->second;
            }
        }
        Frame frame = lookUp(pc);
        std::lock_guard lock(mu_);
        if (cache_.size() >= kCacheLimit) {
            cache_.clear();
        }
        cache_.emplace(pc, frame);
        return frame;
    }

 private:
    Symbolizer() : executable_base_(executableBase()) {}

    Frame lookUp(uintptr_t pc) {
        Frame frame;
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(pc), &info) == 0) {
            return frame;
        }
        const auto module_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
        if (module_base == executable_base_ || info.dli_sname == nullptr) {
            // dladdr names the executable's functions only when they are exported.
            frame.function = demangle(executable().NameAt(pc - executable_base_).c_str());
        }
        if (frame.function.empty()) {
            frame.function = demangle(info.dli_sname);
        }
        frame.location = fmt::format("{}+{:#x}", info.dli_fname != nullptr ? info.dli_fname : "",
                                     pc - module_base);
        return frame;
    }

    const ExecutableSymbols& executable() {
        std::call_once(executable_once_, [this] { executable_.emplace(); });
        return *executable_;
    }

    const uintptr_t executable_base_;
    std::once_flag executable_once_;
    std::optional<ExecutableSymbols> executable_;
    std::mutex mu_;
    std::unordered_map<uintptr_t, Frame> cache_;  // Guarded by mu_.
};

// Frames of the logger itself lead every capture; the trace starts at its caller: the logger's
// own types and functions, but not code in an anonymous namespace of the same namespace (its
// callers' tests live there).
bool insideLogger(const Frame& frame) {
    constexpr std::string_view kLogger = "trevask::logger::";
    return frame.function.starts_with(kLogger) &&
           !std::string_view(frame.function).substr(kLogger.size()).starts_with("(anonymous");
}

}  // namespace

std::string CaptureStack() {
    std::array<void*, kMaxFrames> addresses{};
    const int count = ::backtrace(addresses.data(), kMaxFrames);

    Symbolizer& symbolizer = Symbolizer::Instance();
    std::string out;
    bool leading = true;
    for (int i = 0; i < count; i++) {
        // A return address points after its call; one byte back lies inside the call itself.
        auto pc = reinterpret_cast<uintptr_t>(addresses[static_cast<size_t>(i)]) - 1;
        Frame frame = symbolizer.Resolve(pc);
        if (leading && insideLogger(frame)) {
            continue;
        }
        leading = false;
        if (frame.function.empty() && frame.location.empty()) {
            continue;
        }
        if (!out.empty()) {
            out.push_back('\n');
        }
        out += frame.function.empty() ? "??" : frame.function;
        if (!frame.location.empty()) {
            out.append("\n\t").append(frame.location);
        }
        if (frame.function == "main") {
            break;
        }
    }
    return out;
}

}  // namespace trevask::logger

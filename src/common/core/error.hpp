#pragma once

#include <fmt/format.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace trevask {

// An error value: a text, the errors it wraps and optionally a typed payload (an AppError, a
// messaging Error). Cheap to copy: it shares one immutable node. A default-constructed Error is
// "no error". Sentinels are Errors created once; Is() finds them by identity through the whole
// chain, As<T>() finds the first payload of type T.
class Error {
 public:
    Error() = default;

    // A leaf error with the given text; also how sentinels are made.
    static Error New(std::string text);

    // An error whose text is given explicitly and which wraps the given causes.
    static Error WithCauses(std::string text, std::vector<Error> causes);

    // An error carrying a typed payload, found later with As<T>().
    template <class T>
    static Error WithPayload(T payload, std::string text, std::vector<Error> causes = {});

    explicit operator bool() const { return node_ != nullptr; }

    // The full text of the chain, as Go's err.Error() would print it. Empty for no error.
    const std::string& Text() const;
    std::span<const Error> Causes() const;

    // The payload of this node alone (no chain walk), or nullptr.
    template <class T>
    const T* Payload() const;

    bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
    struct Node {
        std::string text;
        std::vector<Error> causes;
        std::shared_ptr<const void> payload;
        const std::type_info* payload_type = nullptr;
    };
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

    std::shared_ptr<const Node> node_;
};

// "prefix: cause", with the cause findable.
Error Wrap(std::string_view prefix, const Error& cause);

// True when target is err itself or anywhere in err's chain (depth first, causes in order).
bool Is(const Error& err, const Error& target);

// The first payload of type T in err's chain, or nullptr.
template <class T>
const T* As(const Error& err);

namespace detail {
template <class T>
void collectCause(std::vector<Error>& causes, const T& arg) {
    if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
        if (arg) {
            causes.push_back(arg);
        }
    }
}
}  // namespace detail

// Formats like fmt::format; every Error argument becomes a findable cause, so
// Errorf("{}: {}", ErrPublishFailed, err) joins two errors and keeps both in the chain.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
    std::vector<Error> causes;
    (detail::collectCause(causes, args), ...);
    return Error::WithCauses(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

// --- template definitions ---

template <class T>
Error Error::WithPayload(T payload, std::string text, std::vector<Error> causes) {
    auto node = std::make_shared<Node>();
    node->text = std::move(text);
    node->causes = std::move(causes);
    node->payload = std::make_shared<const T>(std::move(payload));
    node->payload_type = &typeid(T);
    return Error(std::move(node));
}

template <class T>
const T* Error::Payload() const {
    if (node_ == nullptr || node_->payload_type == nullptr || *node_->payload_type != typeid(T)) {
        return nullptr;
    }
    return static_cast<const T*>(node_->payload.get());
}

template <class T>
const T* As(const Error& err) {
    if (!err) {
        return nullptr;
    }
    if (const T* found = err.Payload<T>()) {
        return found;
    }
    for (const Error& cause : err.Causes()) {
        if (const T* found = As<T>(cause)) {
            return found;
        }
    }
    return nullptr;
}

}  // namespace trevask

template <>
struct fmt::formatter<trevask::Error> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const trevask::Error& err, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(err.Text(), ctx);
    }
};

/*
 * Builds the immutable nodes that Error values share, and searches their chains. Each factory
 * fills a fresh node before the pointer to it becomes const.
 */
#include "common/core/error.hpp"

namespace trevask {

Error Error::New(std::string text) {
    auto node = std::make_shared<Node>();
    node->text = std::move(text);
    return Error(std::move(node));
}

Error Error::WithCauses(std::string text, std::vector<Error> causes) {
    auto node = std::make_shared<Node>();
    node->text = std::move(text);
    node->causes = std::move(causes);
    return Error(std::move(node));
}

const std::string& Error::Text() const {
    // Text() returns a reference, so an Error without a node needs a string that outlives the
    // call.
    static const std::string kEmpty;
    return node_ ? node_->text : kEmpty;
}

std::span<const Error> Error::Causes() const {
    if (!node_) {
        return {};
    }
    return node_->causes;
}

Error Wrap(std::string_view prefix, const Error& cause) {
    std::string text;
    text.reserve(prefix.size() + 2 + cause.Text().size());
    text.append(prefix).append(": ").append(cause.Text());
    return Error::WithCauses(std::move(text), {cause});
}

bool Is(const Error& err, const Error& target) {
    if (!err || !target) {
        return !err && !target;
    }
    // Nodes are compared, not texts: two separate Error::New("x") values do not match each other.
    if (err.SameAs(target)) {
        return true;
    }
    for (const Error& cause : err.Causes()) {
        if (Is(cause, target)) {
            return true;
        }
    }
    return false;
}

}  // namespace trevask

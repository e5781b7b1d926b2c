/*
 * Covers errors as chains of causes, and the Result and Status types that carry them. Wrap and
 * Errorf build text and links together; Is then looks for a given error along the links and As for
 * a payload type. An empty Error stands for success throughout.
 */
#include "common/core/error.hpp"

#include <gtest/gtest.h>

#include "common/core/result.hpp"

namespace trevask {
namespace {

const Error kSentinel = Error::New("sentinel failure");

struct Payload {
    int code;
};

TEST(Error, WrapKeepsTextAndCause) {
    Error cause = Error::New("connection refused");
    Error wrapped = Wrap("failed to register Nomad job", cause);
    EXPECT_EQ(wrapped.Text(), "failed to register Nomad job: connection refused");
    EXPECT_TRUE(Is(wrapped, cause));
    // The search runs from the outer error to its causes, never back.
    EXPECT_FALSE(Is(cause, wrapped));
}

TEST(Error, SentinelsAreFoundByIdentityNotText) {
    Error same_text = Error::New("sentinel failure");
    Error chain = Wrap("outer", Wrap("inner", kSentinel));
    EXPECT_TRUE(Is(chain, kSentinel));
    EXPECT_FALSE(Is(chain, same_text));
}

TEST(Error, ErrorfJoinsTwoFindableCauses) {
    Error other = Error::New("dial tcp: refused");
    // Both arguments become causes as well as text, so the chain branches here.
    Error joined = Errorf("{}: {}", kSentinel, other);
    EXPECT_EQ(joined.Text(), "sentinel failure: dial tcp: refused");
    EXPECT_TRUE(Is(joined, kSentinel));
    EXPECT_TRUE(Is(joined, other));
}

TEST(Error, AsFindsTheFirstPayloadInTheChain) {
    Error inner = Error::WithPayload(Payload{7}, "typed");
    // The payload sits behind the second cause, below a wrap; the search has to pass the plain
    // error and go on.
    Error outer = Wrap("context", Errorf("{}: {}", Error::New("plain"), inner));
    const Payload* found = As<Payload>(outer);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->code, 7);
    EXPECT_EQ(As<int>(outer), nullptr);
    EXPECT_EQ(As<Payload>(Error()), nullptr);
}

TEST(Error, NoErrorIsFalseAndEmpty) {
    Error none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.Text(), "");
    EXPECT_TRUE(Is(none, Error()));
    EXPECT_FALSE(Is(none, kSentinel));
}

TEST(Result, HoldsValueOrError) {
    // The declared return type makes the plain string, and below the Error, convert to a Result on
    // return.
    auto ok = []() -> Result<std::string> { return std::string("value"); }();
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "value");
    EXPECT_FALSE(ok.error());

    auto failed = []() -> Result<std::string> { return Error::New("boom"); }();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "boom");
    EXPECT_EQ(failed.value_or("fallback"), "fallback");

    // Truth is reversed between the types: an Error is true when there is a failure, a Status when
    // there is none.
    Status status = Error();
    EXPECT_TRUE(status);
    Status bad = Error::New("bad");
    EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace trevask

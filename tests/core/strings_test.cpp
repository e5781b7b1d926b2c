/*
 * Tests the repair and shortening of UTF-8 text and the splitting of network addresses into host
 * and port. For UTF-8, the repair and the validity check are run on the same inputs and have to
 * agree. For addresses, each malformed form has its own exact message.
 */
#include "common/core/strings.hpp"

#include <gtest/gtest.h>

namespace trevask {
namespace {

TEST(UTF8, InvalidBytesBecomeReplacementCharacters) {
    const std::string kFFFD = "\xEF\xBF\xBD";
    // Valid sequences of one to four bytes pass unchanged. In the other rows each bad byte gets
    // its own replacement: the encoded surrogate gives three, the code point past the end four.
    // The row with a zero byte passes its length, 10, since a plain literal would stop there.
    const struct {
        std::string in, want;
    } cases[] = {
        {"plain /path", "plain /path"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"/\xFF\xFE", "/" + kFFFD + kFFFD},
        {"cut \xC3", "cut " + kFFFD},
        {"overlong \xC0\xAF", "overlong " + kFFFD + kFFFD},
        {"surrogate \xED\xA0\x80", "surrogate " + kFFFD + kFFFD + kFFFD},
        {"past the end \xF4\x90\x80\x80", "past the end " + kFFFD + kFFFD + kFFFD + kFFFD},
        {std::string("nul \0 kept", 10), std::string("nul \0 kept", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ToValidUTF8(c.in), c.want);
        // A text is valid exactly when the repair had nothing to change.
        EXPECT_EQ(IsValidUTF8(c.in), c.in == c.want);
        EXPECT_TRUE(IsValidUTF8(ToValidUTF8(c.in)));
    }
    // The limit counts bytes. Three would cut the two-byte character in half, so it is left out
    // whole; four just hold it.
    EXPECT_EQ(TruncateUTF8("ab\xC3\xA9", 3), "ab");
    EXPECT_EQ(TruncateUTF8("ab\xC3\xA9", 4), "ab\xC3\xA9");
    // Shortening also repairs, even when the text is under the limit.
    EXPECT_EQ(TruncateUTF8("a\xFF", 10), "a" + kFFFD);
}

TEST(SplitHostPort, FollowsTheUsualRules) {
    // Brackets are needed around a host that itself contains colons, and they are removed from the
    // result. A port may be empty but its colon may not be absent, and it must directly follow the
    // closing bracket: [::1]x:1 therefore counts as having no port.
    const struct {
        std::string in, host, port, error;
    } cases[] = {
        {"127.0.0.1:6379", "127.0.0.1", "6379", ""},
        {"redis.local:6380", "redis.local", "6380", ""},
        {"[::1]:4646", "::1", "4646", ""},
        {":8080", "", "8080", ""},
        {"host:", "host", "", ""},
        {"host", "", "", "address host: missing port in address"},
        {"::1:6379", "", "", "address ::1:6379: too many colons in address"},
        {"[::1]", "", "", "address [::1]: missing port in address"},
        {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
        {"[::1]:1:2", "", "", "address [::1]:1:2: too many colons in address"},
        {"[::1:1", "", "", "address [::1:1: missing ']' in address"},
        {"a]b:1", "", "", "address a]b:1: unexpected ']' in address"},
        {"a[b:1", "", "", "address a[b:1: unexpected '[' in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto hp = SplitHostPort(c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(hp) << hp.error().Text();
            EXPECT_EQ(hp->host, c.host);
            EXPECT_EQ(hp->port, c.port);
        } else {
            ASSERT_FALSE(hp);
            EXPECT_EQ(hp.error().Text(), c.error);
        }
    }
}

}  // namespace
}  // namespace trevask

#include "common/core/encoding.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/utils/short_uid.hpp"

namespace trevask {
namespace {

TEST(Base64, StandardAndURLForms) {
    EXPECT_EQ(Base64Encode("{\"a\":1}"), "eyJhIjoxfQ==");
    EXPECT_EQ(Base64Encode(""), "");
    EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
    EXPECT_EQ(Base64URLEncode("\xfb\xff", /*pad=*/true), "-_8=");
    EXPECT_EQ(*Base64Decode("eyJhIjoxfQ=="), "{\"a\":1}");
    EXPECT_EQ(*Base64URLDecode("-_8"), "\xfb\xff");
    EXPECT_EQ(*Base64URLDecode("AQAB"), std::string("\x01\x00\x01", 3));
}

TEST(Base64, DecodersAreStrictAboutPadding) {
    for (std::string_view bad : {"eyJhIjoxfQ", "eyJhIjoxfQ=", "e===", "ab=c", "a*bc"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Base64Decode(bad));
    }
    EXPECT_FALSE(Base64URLDecode("AQAB="));  // raw decoder refuses padding
    EXPECT_FALSE(Base64URLDecode("A"));
}

TEST(Base32, RFC4648Vectors) {
    auto enc = [](std::string_view s, bool pad) {
        return Base32Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()), pad);
    };
    EXPECT_EQ(enc("f", true), "MY======");
    EXPECT_EQ(enc("fooba", true), "MZXW6YTB");
    EXPECT_EQ(enc("foobar", true), "MZXW6YTBOI======");
    EXPECT_EQ(enc("foobar", false), "MZXW6YTBOI");
}

TEST(UUID, VersionFourText) {
    std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++) {
        std::string id = NewUUID();
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(ShortUID, EightLowerCaseBase32Characters) {
    std::regex shape("[a-z2-7]{8}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++) {
        std::string id = utils::ShortUID(5);
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace trevask

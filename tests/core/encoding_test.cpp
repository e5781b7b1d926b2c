/*
 * Tests the text encodings, the generators of random identifiers and a few string helpers. The
 * encoders are held to known input and output pairs and the decoders also to input they must
 * refuse. The identifiers differ on each run, so they are checked by shape and by being distinct.
 */
#include "common/core/encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/core/short_uid.hpp"

namespace trevask {
namespace {

TEST(Base64, StandardAndURLForms) {
    EXPECT_EQ(Base64Encode("{\"a\":1}"), "eyJhIjoxfQ==");
    EXPECT_EQ(Base64Encode(""), "");
    // The 16 bits split into 62, 63 and, after two zero bits are added, 60. The first two are the
    // places where the URL alphabet has - and _ instead of + and /.
    EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
    EXPECT_EQ(Base64URLEncode("\xfb\xff", /*pad=*/true), "-_8=");
    EXPECT_EQ(*Base64Decode("eyJhIjoxfQ=="), "{\"a\":1}");
    EXPECT_EQ(*Base64URLDecode("-_8"), "\xfb\xff");
    // The length is passed because the expected bytes contain a zero, at which a plain literal
    // would end.
    EXPECT_EQ(*Base64URLDecode("AQAB"), std::string("\x01\x00\x01", 3));
}

TEST(Base64, DecodersAreStrictAboutPadding) {
    // In turn: padding absent, one sign short, too much padding for one character, data after
    // padding, and a character outside the alphabet.
    for (std::string_view bad : {"eyJhIjoxfQ", "eyJhIjoxfQ=", "e===", "ab=c", "a*bc"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Base64Decode(bad));
    }
    EXPECT_FALSE(Base64URLDecode("AQAB="));  // raw decoder refuses padding
    // One character carries six bits, too few for a byte.
    EXPECT_FALSE(Base64URLDecode("A"));
}

TEST(Base32, RFC4648Vectors) {
    auto enc = [](std::string_view s, bool pad) {
        return Base32Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()), pad);
    };
    EXPECT_EQ(enc("f", true), "MY======");
    // Five bytes are 40 bits, exactly eight characters, so no padding appears even when asked for.
    // Six bytes need ten characters and six signs to reach sixteen.
    EXPECT_EQ(enc("fooba", true), "MZXW6YTB");
    EXPECT_EQ(enc("foobar", true), "MZXW6YTBOI======");
    EXPECT_EQ(enc("foobar", false), "MZXW6YTBOI");
}

TEST(UUID, VersionFourText) {
    // xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx in lower-case hexadecimal.
    auto shape = [](const std::string& id) {
        // The length test comes first so that indexes 14 (the version digit) and 19 (the variant
        // digit) exist.
        if (id.size() != 36 || id[14] != '4' ||
            std::string_view("89ab").find(id[19]) == std::string_view::npos) {
            return false;
        }
        for (size_t i = 0; i < id.size(); i++) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
            if (dash ? id[i] != '-' : !hex) {
                return false;
            }
        }
        return true;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++) {
        std::string id = NewUUID();
        EXPECT_TRUE(shape(id)) << id;
        seen.insert(id);
    }
    // A set drops duplicates, so 100 entries mean that no identifier came twice.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(ShortUID, EightLowerCaseBase32Characters) {
    auto shape = [](const std::string& id) {
        return id.size() == 8 && std::all_of(id.begin(), id.end(), [](char c) {
                   // The base32 alphabet uses the digits 2 to 7 only; 0, 1, 8 and 9 must not
                   // occur.
                   return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
               });
    };
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++) {
        std::string id = ShortUID(5);
        EXPECT_TRUE(shape(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace trevask

#include "common/core/strings.hpp"

namespace trevask {
namespace {

TEST(Strings, CaseTrimAndSplit) {
    EXPECT_EQ(ToLower("X-Request-ID"), "x-request-id");
    EXPECT_EQ(ToUpper("mcp__nomad"), "MCP__NOMAD");
    EXPECT_TRUE(EqualsIgnoreCase("Content-Type", "content-type"));
    EXPECT_FALSE(EqualsIgnoreCase("Content-Type", "content-typ"));
    EXPECT_EQ(TrimSpace(" \t a b \n"), "a b");
    EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
    // Splitting never yields an empty list: an empty text gives one empty piece, just as adjacent
    // separators give an empty piece between them.
    EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
    EXPECT_EQ(Split("a--b", "--"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace trevask

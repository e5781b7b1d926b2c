#include "common/core/json_records.hpp"

#include <gtest/gtest.h>

#include "common/core/json.hpp"
#include "common/core/json_writer.hpp"

namespace trevask {
namespace {

struct Stub {
    std::string id;
    std::string_view status;  // valid only while its record is read
    int64_t index = 0;
    std::map<std::string, std::string> meta;
};

// Reads each record's members and keeps the status view's text as it was then.
Status readList(std::string_view text, std::vector<std::pair<Stub, std::string>>& out,
                JSONRecordBuffers* buffers, size_t room_after = 0) {
    return ReadJSONRecordList(
        text,
        [&](JSONRecord& record) {
            Stub stub;
            record.Read("ID", stub.id)
                .Read("Status", stub.status)
                .Read("Index", stub.index)
                .Read("Meta", stub.meta);
            out.emplace_back(stub, std::string(stub.status));
        },
        buffers, room_after);
}

std::string page(int first, int count) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = first; i < first + count; i++) {
        list.push_back({{"Index", i},
                        {"Status", i % 2 == 0 ? "running" : "pending"},
                        {"ID", "job-" + std::to_string(i)},
                        {"Meta", {{"server_id", "s-" + std::to_string(i)}}},
                        {"Unread", {{"nested", true}}}});
    }
    return list.dump();
}

TEST(JSONRecords, OneSetOfBuffersReadsPagesOfEverySizeAndTextInPlace) {
    JSONRecordBuffers buffers;
    std::vector<std::pair<Stub, std::string>> read;
    // A small page, a larger one the buffers grow for, and a small one again.
    for (auto [first, count] : {std::pair{0, 3}, std::pair{3, 400}, std::pair{403, 2}}) {
        ASSERT_TRUE(readList(page(first, count), read, &buffers));
    }
    // Text with room after it is read where it stands.
    std::string padded = page(405, 5);
    padded.reserve(padded.size() + 64);
    ASSERT_TRUE(readList(padded, read, &buffers, padded.capacity() - padded.size()));

    ASSERT_EQ(read.size(), 410u);
    for (int i = 0; i < 410; i++) {
        SCOPED_TRACE(i);
        const Stub& stub = read[i].first;
        EXPECT_EQ(stub.id, "job-" + std::to_string(i));
        EXPECT_EQ(stub.index, i);
        EXPECT_EQ(read[i].second, i % 2 == 0 ? "running" : "pending");
        EXPECT_EQ(stub.meta.at("server_id"), "s-" + std::to_string(i));
    }
}

TEST(JSONRecords, RefusalsNameTheRecordAndTheMember) {
    JSONRecordBuffers buffers;
    const struct {
        std::string text, want;
    } cases[] = {
        {R"([{"ID":"a"},{"ID":7}])", R"(member "[1].ID" is number, not text)"},
        {R"([{"Status":["x"]}])", R"(member "[0].Status" is array, not text)"},
        {R"([{"Index":1.5e300}])", R"(member "[0].Index" is out of range)"},
        {R"([{"Meta":{"a":1}}])", R"(member "[0].Meta.a" is number, not text)"},
        {R"([1])", R"(member "[0]" is number, not an object)"},
        {R"({"ID":"a"})", "the document is object, not a list"},
        {R"([{"ID":)", "invalid JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::pair<Stub, std::string>> read;
        Status status = readList(c.text, read, &buffers);
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().Text().starts_with(c.want)) << status.error().Text();
    }
    // The buffers read a good list after refusing bad ones, and null is an empty list.
    std::vector<std::pair<Stub, std::string>> read;
    EXPECT_TRUE(readList("null", read, &buffers));
    EXPECT_TRUE(readList(page(0, 2), read, &buffers));
    EXPECT_EQ(read.size(), 2u);
}

// The writer's text is the JSON library's for every string: each byte alone and amid others,
// UTF-8, and bytes that are not UTF-8.
TEST(JSONWriter, WritesEveryStringAsTheJSONLibraryDoes) {
    std::vector<std::string> texts = {"",     "plain",       "a\"b\\c",       "tab\there",
                                      "\x7f", "caf\xc3\xa9", "bad \xff byte", "\xe2\x82"};
    for (int byte = 0; byte < 256; byte++) {
        texts.push_back(std::string(1, static_cast<char>(byte)));
        texts.push_back("x" + std::string(1, static_cast<char>(byte)) + "y");
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        std::string written;
        JSONWriter(written).BeginObject().Key(text).String(text).EndObject();
        EXPECT_EQ(written, JSONText(nlohmann::json{{text, text}}));
    }
}

}  // namespace
}  // namespace trevask

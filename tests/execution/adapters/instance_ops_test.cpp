/*
 * Checks on literal input how text is cut to its last lines and how the service's own Nomad jobs
 * are told from others.
 */
#include "execution/adapters/instance_ops.hpp"

#include <gtest/gtest.h>

namespace trevask::execution::adapters {
namespace {

// A final line break closes the last line rather than opening an empty one, so the last two lines
// of "a\nb\nc\n" are b and c.
TEST(LastLines, CountsLinesFromTheEnd) {
    const struct {
        std::string_view text;
        int n;
        std::string_view want;
    } cases[] = {
        {"a\nb\nc\n", 2, "b\nc\n"},
        {"a\nb\nc", 2, "b\nc"},
        {"a\nb\nc\n", 3, "a\nb\nc\n"},
        {"a\nb\nc\n", 10, "a\nb\nc\n"},
        {"a\nb\nc\n", 0, ""},
        {"", 5, ""},
        {"\n\n", 1, "\n"},
        {"no line break", 1, "no line break"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " / " << c.n);
        EXPECT_EQ(lastLines(c.text, c.n), c.want);
    }
}

TEST(IsOwnJob, NeedsThePrefixAndAMatchingServerID) {
    auto job = [](std::string id, nlohmann::json meta) {
        nomad::Job j;
        j.ID = std::move(id);
        j.Raw = {{"ID", j.ID}, {"Meta", std::move(meta)}};
        return j;
    };
    EXPECT_TRUE(isOwnJob(job("mcp-trevask-weather-k3x7qv2a", nullptr)));
    EXPECT_TRUE(isOwnJob(job("mcp-trevask-weather-k3x7qv2a", {{"server_id", "s-1"}}), "s-1"));
    // Without a server_id in Meta the ID prefix alone decides; a server_id that differs, as s-2
    // below, rejects the job.
    EXPECT_TRUE(isOwnJob(job("mcp-trevask-weather-k3x7qv2a", nullptr), "s-1"));
    EXPECT_FALSE(isOwnJob(job("mcp-trevask-weather-k3x7qv2a", {{"server_id", "s-2"}}), "s-1"));
    EXPECT_FALSE(isOwnJob(job("nomad-system-job", nullptr)));
}

}  // namespace
}  // namespace trevask::execution::adapters

/*
 * Checks how an application that was only constructed shuts down and refuses to start, and how
 * client settings follow from the configuration, all without a running service.
 */
#include "execution/app.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace trevask::execution {
namespace {

TEST(Application, ShutdownWithNothingBuiltWritesItsFirstAndLastRecords) {
    auto capture = std::make_shared<testing::LogCapture>();
    auto cfg = std::make_shared<Config>();
    auto app = NewApplication(cfg, testing::CaptureLogger(capture));
    EXPECT_TRUE(app->Shutdown(Context::Background()));
    // Taken before Start is called, so the count covers the shutdown alone.
    auto records = capture->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["msg"], "Shutting down execution application");
    EXPECT_EQ(records[1]["msg"], "Execution application shut down successfully");

    // Start reports the absent server as an error status that the caller can read.
    Status not_started = app->Start();
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error().Text(), "execution server not initialized");
}

TEST(Application, ClientSettingsComeFromTheConfiguration) {
    Nomad nomad{.Address = "http://nomad:4646", .Region = "eu", .Token = "secret"};
    auto n = adapters::NomadClientConfig(nomad);
    EXPECT_EQ(n.Address, "http://nomad:4646");
    EXPECT_EQ(n.Region, "eu");
    EXPECT_EQ(n.SecretID, "secret");
    // With no address configured, the local default is used.
    EXPECT_EQ(adapters::NomadClientConfig({}).Address, "http://127.0.0.1:4646");

    auto c = ConsulClientConfig({.Address = "consul:8500", .Token = ""});
    EXPECT_EQ(c.Address, "consul:8500");
    EXPECT_EQ(c.Token, "");
}

}  // namespace
}  // namespace trevask::execution

/*
 * Exercises the layered store and the conversions applied when a value is read. Values enter
 * through Set or through registered sources, Load runs the sources in turn and then the
 * validators, and lookups go to the stored values first and to environment variables after that.
 * Typed reads such as Int pass the value through conversions like ToInt, which yield zero, false
 * or an empty container for input they cannot convert. A missing key is an error from the typed
 * read, so it can be told apart from a stored zero.
 */
#include "common/config/store.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "common/config/sources.hpp"
#include "tests/support/temp_dir.hpp"

namespace trevask::config {
namespace {

using testing::ScopedEnv;

TEST(LayeredConfig, KeysAreCaseInsensitiveAndNested) {
    LayeredConfig store;
    store.Set("Server.Port", 8080);
    store.Set("SERVER.host", "0.0.0.0");
    EXPECT_EQ(store.Get("server.PORT"), Value(8080));
    // Reading a section returns all of it as a map, with the names in lower case however they were
    // spelled in Set.
    EXPECT_EQ(store.Get("server"), Value(Value::Map{{"host", "0.0.0.0"}, {"port", 8080}}));
    EXPECT_TRUE(store.IsSet("Server.Host"));

    // A part that holds a plain value becomes a section when a key goes beneath it.
    store.Set("server.port.inner", true);
    // The old 8080 is lost at this point, while the sibling host is untouched.
    EXPECT_EQ(store.Get("server.port"), Value(Value::Map{{"inner", true}}));
    EXPECT_EQ(store.Get("server.host"), Value("0.0.0.0"));

    EXPECT_FALSE(store.IsSet("server.missing"));
    // Looking beneath a plain value finds nothing and leaves that value alone; only Set turns it
    // into a section.
    EXPECT_FALSE(store.IsSet("server.host.deeper"));
    auto missing = store.Int("server.missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "configuration key not found: server.missing");
}

// The variable name is the key in upper case with dots turned into underscores. Once the
// environment source has loaded, its prefix and one more underscore go in front: "MCP_" and
// registry_url give MCP__REGISTRY_URL, hence the double underscore. Underscores in the key are
// kept, so this route reaches nomad.job_template_path, which the source's own splitting cannot
// produce.
TEST(LayeredConfig, AbsentKeysFallBackToTheEnvironment) {
    ScopedEnv plain("REGISTRY_URL", "http://plain");
    ScopedEnv prefixed("MCP__REGISTRY_URL", "http://prefixed");
    ScopedEnv nested("MCP__NOMAD_JOB_TEMPLATE_PATH", "/etc/job.tmpl");
    ScopedEnv empty("MCP__VAULT_ADDRESS", "");
    ScopedEnv set_too("MCP__SERVER_HOST", "from-env");

    LayeredConfig store;
    // Before the environment source has loaded there is no prefix.
    EXPECT_EQ(store.String("registry_url").value_or(""), "http://plain");

    // The same key is also set in the environment, to show that a stored value wins over the
    // fallback.
    store.Set("server.host", "from-store");
    store.RegisterSource(NewEnvSource("MCP_", "_"));
    ASSERT_TRUE(store.Load().has_value());
    EXPECT_EQ(store.String("registry_url").value_or(""), "http://prefixed");
    EXPECT_EQ(store.String("Nomad.Job_Template_Path").value_or(""), "/etc/job.tmpl");
    EXPECT_FALSE(store.IsSet("vault.address"));  // an empty variable counts as absent
    EXPECT_EQ(store.String("server.host").value_or(""), "from-store");
}

// A failed Load is not rolled back. Fixed runs first and its a.b stays readable after Failing
// stops the load, so a caller must check the status and not infer failure from an empty store.
TEST(LayeredConfig, LoadStopsAtTheFirstFailingSourceAndKeepsEarlierValues) {
    struct Fixed : Source {
        Status Load(Value::Map& into) override {
            into["a"] = Value::Map{{"b", 1}};
            return Ok();
        }
    };
    struct Failing : Source {
        Status Load(Value::Map&) override { return Error::New("boom"); }
    };
    LayeredConfig store;
    store.RegisterSource(std::make_shared<Fixed>());
    store.RegisterSource(std::make_shared<Failing>());
    Status loaded = store.Load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().Text(), "failed to load from source: boom");
    EXPECT_EQ(store.Int("a.b").value_or(0), 1);
}

// A validator also makes its key required: with server.port absent, Load itself fails. Messages
// show the key in lower case although it was registered as Server.Port.
TEST(LayeredConfig, ValidatorsRunAfterLoading) {
    struct Positive : Validator {
        std::string Description() const override { return "positive"; }
        Status Validate(const Value& value) const override {
            return ToInt(value) > 0 ? Ok() : Status(Error::New("must be positive"));
        }
    };
    LayeredConfig store;
    store.AddValidator("Server.Port", std::make_shared<Positive>());
    Status missing = store.Load();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(),
              "validation failed after loading configuration: configuration key not found during "
              "validation: server.port");

    store.Set("server.port", 0);
    // Validate can be called alone after a Set; its message then lacks the "after loading
    // configuration" prefix that Load adds.
    Status invalid = store.Validate();
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().Text(), "validation failed for key 'server.port': must be positive");

    store.Set("server.port", 80);
    EXPECT_TRUE(store.Validate().has_value());
}

// Doubles are truncated toward zero, and those out of range or NaN give 0. The lower bound is
// included, since -9223372036854775808 is exactly representable as a double. Text accepts base
// prefixes and a leading zero for octal, so "017" is 15. "8.0" is whole and gives 8, but "8.5" is
// not rounded and gives 0.
TEST(Conversions, Int) {
    const struct {
        Value in;
        int64_t want;
    } cases[] = {
        {5, 5},
        {2.9, 2},
        {-2.9, -2},
        {1e30, 0},  // beyond int64: cannot be converted
        {-9223372036854775808.0, INT64_MIN},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {true, 1},
        {false, 0},
        {"42", 42},
        {"-42", -42},
        {"0x1f", 31},
        {"0o17", 15},
        {"017", 15},
        {"0b101", 5},
        {"8.0", 8},
        {"8.5", 0},
        {"abc", 0},
        {"", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", 0},
        {Value::List{1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.Text());
        EXPECT_EQ(ToInt(c.in), c.want);
    }
}

// Text reads use a narrower word list than TypeEnvValue: "yes" is false here, while as an
// environment variable it has already become true before any read. Numbers are true unless zero,
// so 0.5 counts as true.
TEST(Conversions, Bool) {
    for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) {
        EXPECT_TRUE(ToBool(Value(text))) << text;
    }
    for (const char* text : {"0", "f", "F", "FALSE", "false", "False", "yes", "on", ""}) {
        EXPECT_FALSE(ToBool(Value(text))) << text;
    }
    EXPECT_TRUE(ToBool(Value(2)));
    EXPECT_FALSE(ToBool(Value(0)));
    EXPECT_TRUE(ToBool(Value(0.5)));
    EXPECT_FALSE(ToBool(Value(Value::List{true})));
}

// Text needs the compact form with units, so "5 minutes" gives zero. Plain numbers count
// nanoseconds, and fractions are cut: 1.9 becomes 1ns.
TEST(Conversions, Duration) {
    const struct {
        Value in;
        Duration want;
    } cases[] = {
        {Duration(30s), 30s}, {"30s", 30s}, {"1h30m", 90min}, {"250ms", 250ms},   {"-5m", -5min},
        {"30", 30ns},  // digits without a unit count nanoseconds
        {30, 30ns},           {1.9, 1ns},   {"abc", 0ns},     {"5 minutes", 0ns}, {true, 0ns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.Text());
        EXPECT_EQ(ToDuration(c.in), c.want);
    }
}

TEST(Conversions, TextListsAndMaps) {
    EXPECT_EQ(ToString(Value(8080)), "8080");
    EXPECT_EQ(ToString(Value(1.5)), "1.5");
    EXPECT_EQ(ToString(Value(true)), "true");
    EXPECT_EQ(ToString(Value(Duration(90s))), "1m30s");
    EXPECT_EQ(ToString(Value(Value::List{"a", 1})), "[a 1]");

    EXPECT_EQ(ToStringSlice(Value(Value::List{"a", 1, true})),
              (std::vector<std::string>{"a", "1", "true"}));
    // Text is split at runs of whitespace, not at commas; comma lists are made earlier, when an
    // environment value is typed.
    EXPECT_EQ(ToStringSlice(Value(" a  b\tc ")), (std::vector<std::string>{"a", "b", "c"}));
    // A number is not wrapped into a one-element list.
    EXPECT_TRUE(ToStringSlice(Value(5)).empty());

    const Value::Map map{{"k", "v"}};
    EXPECT_EQ(ToStringMap(Value(map)), map);
    EXPECT_TRUE(ToStringMap(Value("k=v")).empty());

    EXPECT_EQ(ToFloat(Value("1.25")), 1.25);
    EXPECT_EQ(ToFloat(Value(3)), 3.0);
    EXPECT_EQ(ToFloat(Value("x")), 0.0);
}

}  // namespace
}  // namespace trevask::config

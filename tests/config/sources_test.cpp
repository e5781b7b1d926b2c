/*
 * Pins down how configuration text becomes typed, nested values, from single environment strings
 * up to whole files. TypeEnvValue is checked alone first, then the environment source that turns
 * prefixed variables into nested keys, then file sources for YAML, JSON and dotenv. Sources are
 * loaded either directly into a Value::Map, which shows their raw output, or through a
 * LayeredConfig, which adds key lookup, conversion on read and error prefixes. In a store, sources
 * apply in the order they were registered, so a later one overrides an earlier one key by key.
 */
#include "common/config/sources.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/temp_dir.hpp"

namespace trevask::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Rules are tried in order and the first match decides the type. The boolean words come before
// integers, so "1" gives true while "00" gives the integer 0. Numbers come next, then durations,
// then comma-separated lists, and whatever is left stays text. The words are case-sensitive:
// "True" remains a string.
TEST(TypeEnvValue, FirstMatchingRule) {
    // At the limits, 9223372036854775807 still fits int64, one more becomes a double, and 1e400,
    // too large for a double, stays text. A lone value is not trimmed, so " 5" is text, but list
    // elements are: " 1 , 2 " gives 1 and 2. A list is numeric only if its non-empty elements all
    // are, and then empty ones are dropped: "1,,2" gives two elements, "a,,b" three. Durations and
    // booleans inside a list stay text.
    const struct {
        std::string_view in;
        Value want;
    } cases[] = {
        {"", ""},
        {"true", true},
        {"yes", true},
        {"1", true},
        {"false", false},
        {"no", false},
        {"0", false},
        {"True", "True"},
        {"YES", "YES"},
        {"8080", 8080},
        {"+7", 7},
        {"-42", -42},
        {"00", int64_t{0}},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", 9223372036854775808.0},
        {"1.5", 1.5},
        {".5", 0.5},
        {"1e3", 1000.0},
        {"1e400", "1e400"},
        {"30s", Duration(30s)},
        {"1h30m", Duration(90min)},
        {"-250ms", Duration(-250ms)},
        {"0x10", "0x10"},
        {" 5", " 5"},
        {"1d", "1d"},
        {"redis://127.0.0.1:6379", "redis://127.0.0.1:6379"},
        {"a, b", Value::List{"a", "b"}},
        {"1,2", Value::List{1, 2}},
        {" 1 , 2 ", Value::List{1, 2}},
        {"1,,2", Value::List{1, 2}},
        {"1.5,2", Value::List{1.5, 2.0}},
        {"a,,b", Value::List{"a", "", "b"}},
        {"1,x", Value::List{"1", "x"}},
        {"30s,1m", Value::List{"30s", "1m"}},
        {"true,false", Value::List{"true", "false"}},
        {",", Value::List{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(TypeEnvValue(c.in), c.want) << TypeEnvValue(c.in).Text();
    }
}

// After the prefix is removed, every underscore starts a new level: MCP_NOMAD_JOB_TEMPLATE_PATH
// becomes nomad, job, template, path. The prefix match is case-sensitive, and a variable that is
// nothing but the prefix yields no key.
TEST(EnvSource, TurnsPrefixedVariablesIntoNestedKeys) {
    ScopedEnv port("MCP_SERVER_PORT", "8080");
    ScopedEnv audience("MCP_AUTH_AUDIENCE", "a, b");
    ScopedEnv registry("MCP_REGISTRY_URL", "http://registry");
    ScopedEnv template_path("MCP_NOMAD_JOB_TEMPLATE_PATH", "/job.tmpl");
    ScopedEnv lower_case("mcp_server_host", "ignored");
    ScopedEnv bare_prefix("MCP_", "ignored");
    ScopedEnv other("OTHER_SERVER_PORT", "1");

    Value::Map got;
    ASSERT_TRUE(NewEnvSource("MCP_", "_")->Load(got).has_value());
    const Value::Map want{
        {"auth", Value::Map{{"audience", Value::List{"a", "b"}}}},
        {"nomad", Value::Map{{"job", Value::Map{{"template", Value::Map{{"path", "/job.tmpl"}}}}}}},
        {"registry", Value::Map{{"url", "http://registry"}}},
        {"server", Value::Map{{"port", 8080}}},
    };
    // Keys are compared one at a time because the process environment may hold further MCP_
    // variables. The exact match on "server" also proves that mcp_server_host was ignored, as it
    // would have added a host.
    for (const auto& [key, value] : want) {
        EXPECT_EQ(got[key], value) << key;
    }
    // The operator[] above inserts keys that are missing, so absence is tested with count, on
    // names that the loop did not touch.
    EXPECT_EQ(got.count("registry_url"), 0u);
    EXPECT_EQ(got.count("other"), 0u);
    EXPECT_EQ(got.count(""), 0u);
}

// By the splitting rule MCP_DB would land under "db"; the explicit mapping places it at
// database.url, and the dot in the mapped key makes the nesting.
TEST(EnvSource, MappingNamesTheKeyOfAVariable) {
    ScopedEnv var("MCP_DB", "postgres://db");
    Value::Map got;
    ASSERT_TRUE(NewEnvSource("MCP_", "_", {{"database.url", "MCP_DB"}})->Load(got).has_value());
    EXPECT_EQ(got["database"], Value(Value::Map{{"url", "postgres://db"}}));
}

// The environment is registered after the file, so port 9090 replaces 8080, while host, which no
// variable sets, keeps the file's value. Adding nomad.address must not drop its sibling
// job_template_path: sections are merged, not replaced.
TEST(EnvSource, LayeredOverFileValuesKeyByKey) {
    TempDir dir;
    const std::string file = dir.Write("service.yaml",
                                       "server:\n  port: 8080\n  host: 0.0.0.0\n"
                                       "nomad:\n  job_template_path: /etc/job.tmpl\n");
    ScopedEnv port("MCP_SERVER_PORT", "9090");
    ScopedEnv nomad("MCP_NOMAD_ADDRESS", "http://nomad:4646");
    ScopedEnv as_bool("MCP_SERVER_WORKERS", "1");

    LayeredConfig store;
    store.RegisterSource(*NewFileSource(file));
    store.RegisterSource(NewEnvSource("MCP_", "_"));
    ASSERT_TRUE(store.Load().has_value());
    EXPECT_EQ(store.Get("server.port"), Value(9090));
    EXPECT_EQ(store.Get("server.host"), Value("0.0.0.0"));
    EXPECT_EQ(store.Get("nomad.job_template_path"), Value("/etc/job.tmpl"));
    EXPECT_EQ(store.Get("nomad.address"), Value("http://nomad:4646"));
    // "1" is a boolean, which the integer read turns back into 1.
    EXPECT_EQ(store.Get("server.workers"), Value(true));
    EXPECT_EQ(store.Int("server.workers").value_or(0), 1);
}

// The type is the extension in lower case and is not normalised further: b.YML gives "yml", not
// "yaml". A trailing dot counts as an empty extension, which is unsupported, while no dot at all
// is a separate error. A dot in a directory name, as in dir.d/noext, does not count.
TEST(NewFileSource, TypeFromTheExtension) {
    TempDir dir;
    const struct {
        std::string name;
        std::string want_type;   // empty when rejected
        std::string want_error;  // with {} for the path
    } cases[] = {
        {"a.yaml", "yaml", ""},
        {"b.YML", "yml", ""},
        {"c.Json", "json", ""},
        {"d.env", "env", ""},
        {"e.txt", "", "unsupported file type: txt"},
        {"f.", "", "unsupported file type: "},
        {"noext", "", "file type cannot be determined from path: {}"},
        {"dir.d/noext", "", "file type cannot be determined from path: {}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write(c.name, "x: 1\n");
        auto source = NewFileSource(path);
        if (c.want_type.empty()) {
            ASSERT_FALSE(source.has_value());
            // The format string comes from the table, so it needs fmt::runtime to skip the
            // compile-time check. Entries without {} ignore the extra argument.
            EXPECT_EQ(source.error().Text(), fmt::format(fmt::runtime(c.want_error), path));
        } else {
            ASSERT_TRUE(source.has_value()) << source.error().Text();
            EXPECT_EQ((*source)->Type(), c.want_type);
            EXPECT_EQ((*source)->Path(), path);
        }
    }
    // Existence is checked when the source is created, so a missing file is reported before any
    // Load.
    const std::string missing = (dir.Path() / "missing.yaml").string();
    auto none = NewFileSource(missing);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Text(), "configuration file does not exist: " + missing);
}

// Loads one file into a fresh store; returns the error text, or "" on success.
std::string loadInto(LayeredConfig& store, const std::string& path) {
    auto source = NewFileSource(path);
    // An error here carries the plain text of NewFileSource, while one from store.Load() starts
    // with "failed to load from source: ", so callers can tell which step failed.
    if (!source) {
        return source.error().Text();
    }
    store.RegisterSource(*source);
    Status loaded = store.Load();
    return loaded ? "" : loaded.error().Text();
}

// Structure gives the nesting here, so underscores inside a name such as read_timeout are kept.
// Keys written as Server and Port are found in lower case.
TEST(FileSource, YamlAndJsonNestByStructure) {
    TempDir dir;
    const std::string yaml = dir.Write("a.yaml",
                                       "Server:\n"
                                       "  Port: 8080\n"
                                       "  read_timeout: 30\n"
                                       "  write_timeout: 5s\n"
                                       "  debug: true\n"
                                       "  ratio: 0.5\n"
                                       "  name: \"8080\"\n"
                                       "  empty: {}\n"
                                       "  origins: [a, b]\n");
    LayeredConfig from_yaml;
    ASSERT_EQ(loadInto(from_yaml, yaml), "");
    EXPECT_EQ(from_yaml.Get("server.port"), Value(8080));
    // A bare number read as a duration counts nanoseconds, so 30 is 30ns and not 30 seconds; a
    // unit must be written, as in 5s.
    EXPECT_EQ(from_yaml.Duration("server.read_timeout").value(), 30ns);
    EXPECT_EQ(from_yaml.Duration("server.write_timeout").value(), 5s);
    EXPECT_EQ(from_yaml.Get("server.debug"), Value(true));
    EXPECT_EQ(from_yaml.Get("server.ratio"), Value(0.5));
    // Quotes in the YAML keep the value as text even though it looks like a number.
    EXPECT_EQ(from_yaml.Get("server.name"), Value("8080"));
    // An empty section leaves no key behind, so it reads as not set.
    EXPECT_FALSE(from_yaml.IsSet("server.empty"));
    EXPECT_EQ(from_yaml.StringSlice("server.origins").value(),
              (std::vector<std::string>{"a", "b"}));

    const std::string json = dir.Write(
        "b.json", R"({"Server": {"Port": 8080, "ratio": 0.5, "origins": ["a", 1], "on": false}})");
    LayeredConfig from_json;
    ASSERT_EQ(loadInto(from_json, json), "");
    EXPECT_EQ(from_json.Get("server.port"), Value(8080));
    EXPECT_EQ(from_json.Get("server.ratio"), Value(0.5));
    // List elements keep their own types: "a" stays text next to the integer 1.
    EXPECT_EQ(from_json.Get("server.origins"), Value(Value::List{"a", 1}));
    EXPECT_EQ(from_json.Get("server.on"), Value(false));
}

// Typing in YAML differs from TypeEnvValue: "False" is a boolean, "yes" and "30s" stay text, and
// 0x, 0o and 0b prefixes give integers. A leading zero rules out an integer, so 007 is read as the
// double 7.0. Malformed numbers such as 1e, 0x or 0xfg fall back to text.
TEST(FileSource, YamlPlainScalarsFollowTheCoreSchema) {
    const struct {
        std::string_view scalar;
        Value want;
    } cases[] = {
        {"42", 42},         {"-7", -7},           {"+7", 7},
        {"0x1f", 31},       {"0o17", 15},         {"0b101", 5},
        {"0", int64_t{0}},  {"1.5", 1.5},         {"5.", 5.0},
        {".5", 0.5},        {"-2.5E-3", -0.0025}, {"1e3", 1000.0},
        {"007", 7.0},       {"true", true},       {"False", false},
        {"~", "absent"},    {"null", "absent"},   {"\"42\"", "42"},
        {"'true'", "true"}, {"yes", "yes"},       {"1e", "1e"},
        {".", "."},         {"0x", "0x"},         {"30s", "30s"},
        {"1_000", "1_000"}, {"0xfg", "0xfg"},     {"--1", "--1"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scalar);
        LayeredConfig store;
        ASSERT_EQ(loadInto(store, dir.Write("s.yaml", "v: " + std::string(c.scalar) + "\n")), "");
        // A null scalar leaves the key unset, so Get returns nothing and the marker "absent"
        // stands in for it.
        EXPECT_EQ(store.Get("v").value_or(Value("absent")), c.want);
    }
}

// Dotenv values stay text with no typing, and Int converts "8080" only when it is read. Space
// around key and value is trimmed, and comments, blank lines and lines without an equals sign are
// skipped. A line splits at its first equals sign, so the URL keeps ?a=b. Quotes come off only as
// a pair: the single quote character of ONE remains.
TEST(FileSource, DotenvFileGivesWholeTopLevelKeys) {
    TempDir dir;
    const std::string env = dir.Write("local.env",
                                      "# comment\n"
                                      "  SERVER_PORT = 8080  \n"
                                      "\n"
                                      "no equals sign\n"
                                      "QUOTED=\"a b\"\n"
                                      "SINGLE='x'\n"
                                      "ONE=\"\n"
                                      "Url=http://h/?a=b\n");
    LayeredConfig store;
    ASSERT_EQ(loadInto(store, env), "");
    EXPECT_EQ(store.Get("server_port"), Value("8080"));
    EXPECT_EQ(store.Int("server_port").value_or(0), 8080);
    // The underscore does not nest here, unlike in the environment source, so only the whole name
    // finds the value.
    EXPECT_FALSE(store.IsSet("server.port"));
    EXPECT_EQ(store.Get("quoted"), Value("a b"));
    EXPECT_EQ(store.Get("single"), Value("x"));
    EXPECT_EQ(store.Get("one"), Value("\""));
    EXPECT_EQ(store.Get("url"), Value("http://h/?a=b"));
}

TEST(FileSource, ReadFailuresNameTheProblem) {
    TempDir dir;
    const std::string as_dir = (dir.Path() / "conf.yaml").string();
    // A directory whose name ends in .yaml passes the existence and extension checks of
    // NewFileSource, so the failure first shows up while loading.
    std::filesystem::create_directories(as_dir);
    // The YAML list is well formed, yet it fails because the top level has to be a map of keys.
    const struct {
        std::string path;
        std::string want_prefix;
    } cases[] = {
        {as_dir,
         "failed to load from source: configuration path is a directory, not a file: " + as_dir},
        {dir.Write("bad.yaml", "server: [unclosed\n"),
         "failed to load from source: error reading configuration file: yaml: "},
        {dir.Write("list.yaml", "- a\n- b\n"),
         "failed to load from source: error reading configuration file: "},
        {dir.Write("bad.json", "{\"server\": "),
         "failed to load from source: error reading configuration file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        LayeredConfig store;
        const std::string error = loadInto(store, c.path);
        EXPECT_TRUE(error.starts_with(c.want_prefix)) << error;
    }

    // A file removed between the check and the load.
    const std::string gone = dir.Write("gone.yaml", "a: 1\n");
    // Creating the source does not read or hold the file; Load checks again and reports the same
    // "does not exist" text, now with the store's prefix.
    auto source = NewFileSource(gone);
    ASSERT_TRUE(source.has_value());
    std::filesystem::remove(gone);
    LayeredConfig store;
    store.RegisterSource(*source);
    Status loaded = store.Load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().Text(),
              "failed to load from source: configuration file does not exist: " + gone);
}

// Load must merge into what the map already holds, which is what lets sources be layered: port
// changes from 1 to 2, tls is added, and host and the unrelated key survive.
TEST(FileSource, LoadMergesIntoTheGivenMap) {
    TempDir dir;
    Value::Map into{{"server", Value::Map{{"host", "kept"}, {"port", 1}}}, {"other", 1}};
    auto yaml = NewFileSource(dir.Write("a.yaml", "server:\n  port: 2\n  tls: {on: true}\n"));
    ASSERT_TRUE((*yaml)->Load(into).has_value());
    EXPECT_EQ(into["server"],
              Value(Value::Map{{"host", "kept"}, {"port", 2}, {"tls", Value::Map{{"on", true}}}}));
    EXPECT_EQ(into["other"], Value(1));

    Value::Map from_env;
    // Each name is stored under two flat keys, one spelled with dots and one with underscores,
    // both in lower case. Server_Port thus gives server.port and server_port, and neither is a
    // nested section.
    auto env = NewFileSource(dir.Write("b.env", "Server_Port=8080\nlog.level=debug\n"));
    ASSERT_TRUE((*env)->Load(from_env).has_value());
    EXPECT_EQ(from_env, (Value::Map{{"server.port", "8080"},
                                    {"server_port", "8080"},
                                    {"log.level", "debug"},
                                    {"log_level", "debug"}}));

    // Called directly, a source names the format that failed to parse; the store's wording for
    // broken files, checked in ReadFailuresNameTheProblem, is different.
    const struct {
        std::string name;
        std::string content;
        std::string want_prefix;
    } failures[] = {
        {"c.yaml", "a: [", "error parsing YAML configuration: "},
        {"d.json", "{", "error parsing JSON configuration: "},
    };
    for (const auto& f : failures) {
        Value::Map ignored;
        Status loaded = (*NewFileSource(dir.Write(f.name, f.content)))->Load(ignored);
        ASSERT_FALSE(loaded.has_value()) << f.name;
        EXPECT_TRUE(loaded.error().Text().starts_with(f.want_prefix)) << loaded.error().Text();
    }
}

}  // namespace
}  // namespace trevask::config

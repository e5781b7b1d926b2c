// The alerting rules and the dashboard in deploy/monitoring against the built binary: every
// metric they name is one the service exports on /metrics.
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/execution/stack_fixture.hpp"

namespace trevask::testing {
namespace {

// The service's metric names in a file: words that begin trevask_ or process_.
std::set<std::string> namedMetrics(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.is_open()) << path;
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::set<std::string> names;
    for (size_t i = 0; i < s.size(); i++) {
        if (i > 0 && word(s[i - 1])) {
            continue;
        }
        const std::string_view rest = std::string_view(s).substr(i);
        if (!rest.starts_with("trevask_") && !rest.starts_with("process_")) {
            continue;
        }
        size_t end = i;
        while (end < s.size() && word(s[end])) {
            end++;
        }
        names.insert(s.substr(i, end - i));
        i = end;
    }
    return names;
}

// The families of an exposition page by name, with their types: its # TYPE lines.
std::map<std::string, std::string> exportedFamilies(const std::string& page) {
    std::map<std::string, std::string> types;
    for (const std::string& line : Split(page, "\n")) {
        std::vector<std::string> cols = Split(line, " ");
        if (cols.size() == 4 && cols[0] == "#" && cols[1] == "TYPE") {
            types[cols[2]] = cols[3];
        }
    }
    return types;
}

// Whether a query's name selects series of an exported family: a counter's or gauge's own
// name, or a histogram's _bucket, _sum or _count.
bool selectsExported(const std::map<std::string, std::string>& types, const std::string& name) {
    if (auto it = types.find(name); it != types.end()) {
        return it->second != "histogram";
    }
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
        if (name.ends_with(suffix)) {
            auto it = types.find(name.substr(0, name.size() - suffix.size()));
            if (it != types.end() && it->second == "histogram") {
                return true;
            }
        }
    }
    return false;
}

TEST_F(StackTest, AlertsAndDashboardNameOnlyExportedMetrics) {
    std::set<std::string> named;
    for (const char* file :
         {"/deploy/monitoring/alerts.yaml", "/deploy/monitoring/dashboard.json"}) {
        named.merge(namedMetrics(std::string(TREVASK_SOURCE_DIR) + file));
    }
    // Both files name these; without them the files were not read or not scanned.
    ASSERT_TRUE(named.contains("trevask_execution_leader"));
    ASSERT_TRUE(named.contains("trevask_execution_http_request_duration_seconds_bucket"));

    // Every family is declared from the start, a vector without series by its # TYPE line.
    auto service = startService({});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();

    std::vector<std::string> missing(named.begin(), named.end());  // until a page is read
    eventually(
        [&] {
            auto page = client_.Get(Context::Background(), url("/metrics"));
            if (!page || page->status != 200) {
                return false;
            }
            const auto types = exportedFamilies(page->body);
            missing.clear();
            for (const std::string& name : named) {
                if (!selectsExported(types, name)) {
                    missing.push_back(name);
                }
            }
            return missing.empty();
        },
        std::chrono::milliseconds(250));
    std::string list;
    for (const std::string& name : missing) {
        list += "\n  " + name;
    }
    EXPECT_TRUE(missing.empty()) << "named in deploy/monitoring but not exported:" << list;
    terminate(*service);
}

}  // namespace
}  // namespace trevask::testing

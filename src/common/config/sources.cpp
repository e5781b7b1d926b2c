/*
 * Turns configuration files and process environment variables into nested maps of typed values.
 * For a file, NewFileSource settles the type from the extension; each later read then checks the
 * path, loads the whole text and hands it to the parser for that type. ReadTree returns the
 * resulting tree, while FileSource::Load merges it into the caller's map. EnvSource::Load writes
 * variable by variable, typing each text with TypeEnvValue. Sources keep only their settings, so
 * each call reads the file or environment afresh. The parsers lower-case keys, which lets lookups
 * ignore case.
 */
#include "common/config/sources.hpp"
#include "common/core/json.hpp"
#include "common/core/strings.hpp"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

// POSIX leaves it to the program to declare this variable; EnvSource::Load walks the array it
// points to.
extern char** environ;

namespace trevask::config {
namespace {

// The checks before a file is read, with their messages.
Status inspect(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return Error::New(fmt::format("configuration file does not exist: {}", path));
        }
        return Wrap("error accessing configuration file",
                    Error::New(fmt::format("stat {}: {}", path, std::strerror(errno))));
    }
    // On Linux a directory can be opened for reading and fails only at the read, so it is refused
    // here with a clearer message.
    if (S_ISDIR(st.st_mode)) {
        return Error::New(fmt::format("configuration path is a directory, not a file: {}", path));
    }
    return Ok();
}

Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Only the input stream is tested: inserting an empty buffer sets the fail bit on the output
    // stream, so testing that one would turn an empty file into an error. An empty file gives
    // empty text.
    if (in.bad()) {
        return Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));
    }
    return text.str();
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Digits from s[i] on; returns how many.
size_t skipDigits(std::string_view s, size_t& i) {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) {
        i++;
    }
    return i - start;
}

std::string_view withoutSign(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        s.remove_prefix(1);
    }
    return s;
}

// An integer of the YAML 1.2 core schema: 0, 42, 0x1f, 0o17, 0b101, with an optional sign.
bool isYamlInt(std::string_view s) {
    s = withoutSign(s);
    if (s == "0") {
        return true;
    }
    // Texts longer than two characters with a leading 0 must carry a base prefix: "0x1f" passes,
    // "007" does not. A bare "0x" skips this block and fails the test at the end, which refuses a
    // leading 0.
    if (s.size() > 2 && s[0] == '0') {
        std::string_view digits = s.substr(2);
        auto all = [&](auto pred) { return std::all_of(digits.begin(), digits.end(), pred); };
        switch (s[1]) {
            case 'x':
                return all([](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
            case 'o':
                return all([](char c) { return c >= '0' && c <= '7'; });
            case 'b':
                return all([](char c) { return c == '0' || c == '1'; });
            default:
                return false;
        }
    }
    size_t i = 0;
    return !s.empty() && s[0] != '0' && skipDigits(s, i) == s.size();
}

// A floating number of the YAML 1.2 core schema: 1.5, .5, 5., 1e3, -2.5E-3.
bool isYamlFloat(std::string_view s) {
    s = withoutSign(s);
    size_t i = 0;
    size_t whole = skipDigits(s, i);
    size_t fraction = 0;
    if (i < s.size() && s[i] == '.') {
        i++;
        fraction = skipDigits(s, i);
    }
    // At least one digit must stand before or after the point, so ".", "-" and "e5" stay text
    // while "5." and ".5" are numbers.
    if (whole == 0 && fraction == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
            i++;
        }
        if (skipDigits(s, i) == 0) {
            return false;
        }
    }
    // The number must use up the text: for "1.5s" the scan stops at index 3 of 4, so a duration
    // written in YAML stays text. Plain integers also pass, which yamlScalar relies on for values
    // too large for int64_t.
    return i == s.size();
}

// YAML 1.2 core schema for plain scalars; quoted scalars stay text.
Value yamlScalar(const YAML::Node& node) {
    const std::string& s = node.Scalar();
    // yaml-cpp tags quoted and block scalars "!" and untagged plain ones "?". This test must come
    // first, so that a quoted "8080" is not made a number nor a quoted "" made null.
    if (node.Tag() == "!") {
        return Value(s);
    }
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
        return Value();
    }
    if (s == "true" || s == "True" || s == "TRUE") {
        return Value(true);
    }
    if (s == "false" || s == "False" || s == "FALSE") {
        return Value(false);
    }
    if (isYamlInt(s)) {
        // The default base 0 lets ParseInt honour the prefixes, so 0x1f reads as 31. An integer
        // that does not fit, such as 99999999999999999999, falls through to the floating branch
        // and keeps its magnitude.
        if (auto i = ParseInt(s)) {
            return Value(*i);
        }
    }
    if (isYamlFloat(s)) {
        if (auto d = ParseFloat(s)) {
            return Value(*d);
        }
    }
    // isYamlFloat demands digits, so the infinities need their own spellings here.
    if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") {
        return Value(std::numeric_limits<double>::infinity());
    }
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
        return Value(-std::numeric_limits<double>::infinity());
    }
    return Value(s);
}

// Recurses through the document, so nesting depth is call depth. Keys that differ only in case,
// such as Port and port, fall on one lower-case key, and the one visited last wins.
Value fromYaml(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Scalar:
            return yamlScalar(node);
        case YAML::NodeType::Sequence: {
            Value::List list;
            for (const auto& item : node) {
                list.push_back(fromYaml(item));
            }
            return Value(std::move(list));
        }
        case YAML::NodeType::Map: {
            Value::Map map;
            for (const auto& item : node) {
                map[ToLower(item.first.Scalar())] = fromYaml(item.second);
            }
            return Value(std::move(map));
        }
        default:
            return Value();
    }
}

// A scalar of the type the switch below found it to be.
template <class T>
T scalar(const nlohmann::json& j) {
    // Callers pick T from the JSON type they have just switched on, which is why the status is
    // dropped; the initializer keeps the result defined in any case.
    T value{};
    (void)ReadJSONValue(j, value);
    return value;
}

Value fromJson(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::boolean:
            return Value(scalar<bool>(j));
        // The nlohmann parser uses this type for negative integers only; 8080 arrives as unsigned.
        // Both cases yield int64_t where the number fits, so readers see one integer type.
        case nlohmann::json::value_t::number_integer:
            return Value(scalar<int64_t>(j));
        case nlohmann::json::value_t::number_unsigned: {
            // Beyond int64 a number keeps its size, not its last digits.
            const auto n = scalar<uint64_t>(j);
            return n <= static_cast<uint64_t>(INT64_MAX) ? Value(static_cast<int64_t>(n))
                                                         : Value(static_cast<double>(n));
        }
        case nlohmann::json::value_t::number_float:
            return Value(scalar<double>(j));
        case nlohmann::json::value_t::string:
            return Value(scalar<std::string>(j));
        case nlohmann::json::value_t::array: {
            Value::List list;
            for (const auto& item : j) {
                list.push_back(fromJson(item));
            }
            return Value(std::move(list));
        }
        case nlohmann::json::value_t::object: {
            // nlohmann::json iterates objects in byte order of their keys, so of "Port" and "port"
            // the latter comes last and its value stays.
            Value::Map map;
            for (const auto& [key, item] : j.items()) {
                map[ToLower(key)] = fromJson(item);
            }
            return Value(std::move(map));
        }
        default:
            return Value();
    }
}

Result<Value::Map> parseYaml(const std::string& text) {
    try {
        YAML::Node root = YAML::Load(text);
        Value v = fromYaml(root);
        if (auto* map = v.As<Value::Map>()) {
            return std::move(*map);
        }
        // An empty document, or one holding only comments, counts as no settings rather than as an
        // error. parseJson has no such case: a JSON null is refused.
        if (v.IsNull()) {
            return Value::Map{};
        }
        return Error::New("yaml: the document is not a mapping");
    } catch (const YAML::Exception& e) {
        return Error::New(std::string("yaml: ") + e.what());
    }
}

// The top level must be an object, since the result is merged by key; an array or a bare scalar is
// an error even when it is valid JSON.
Result<Value::Map> parseJson(const std::string& text) {
    auto doc = ParseJSON(text);
    if (!doc) {
        return doc.error();
    }
    Value v = fromJson(*doc);
    if (auto* map = v.As<Value::Map>()) {
        return std::move(*map);
    }
    return Error::New("json: the document is not an object");
}

// NAME=VALUE lines: trimmed, "#" comments and lines without "=" skipped, one pair of matching
// quotes removed from the value.
std::vector<std::pair<std::string, std::string>> parseDotenv(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        std::string_view line = TrimSpace(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // Only the first "=" separates, so URL=a=b gives the name url and the value a=b. A "#"
        // after the value is not a comment and stays part of it.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        std::string_view name = TrimSpace(line.substr(0, eq));
        std::string_view value = TrimSpace(line.substr(eq + 1));
        // The size test keeps a lone quote character from counting as both ends. For "ab" in
        // quotes the size is 4 and substr(1, 2) leaves ab; a pair of quotes with nothing between
        // them gives empty text.
        if (value.size() > 1 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        pairs.emplace_back(ToLower(name), std::string(value));
    }
    return pairs;
}

// Descends only where both sides hold a map. Merging {server: {port: 2}} into {server: {host: a,
// port: 1}} keeps host and sets port to 2. In other cases the new value replaces the old one
// whole: lists are not joined, and a null or a scalar can displace an entire section.
void mergeMaps(Value::Map& into, const Value::Map& from) {
    for (const auto& [key, value] : from) {
        auto it = into.find(key);
        if (it != into.end() && it->second.IsMap() && value.IsMap()) {
            mergeMaps(*it->second.As<Value::Map>(), *value.As<Value::Map>());
        } else {
            into[key] = value;
        }
    }
}

bool isDurationText(std::string_view s) {
    return ParseDuration(s).has_value();
}

}  // namespace

Result<std::shared_ptr<FileSource>> NewFileSource(const std::string& path) {
    struct stat st {};
    // Only a missing file fails here; other stat errors are left to inspect, which runs again at
    // each read because the file may change or vanish in between.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return Error::New(fmt::format("configuration file does not exist: {}", path));
    }
    // The extension is sought in the last path component only, so the dot in conf.d/app does not
    // count. A file named just ".env" has its dot at index 0 and gets the type env.
    std::string_view name = path;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return Error::New(fmt::format("file type cannot be determined from path: {}", path));
    }
    std::string ext(name.substr(dot + 1));
    std::string type = ToLower(ext);
    if (type != "json" && type != "yaml" && type != "yml" && type != "env") {
        return Error::New(fmt::format("unsupported file type: {}", ext));
    }
    // The constructor is private and open to this function as a friend; std::make_shared could not
    // call it.
    return std::shared_ptr<FileSource>(new FileSource(path, type));
}

// Unlike Load, this leaves a dotenv name whole, so DB_HOST becomes the single top-level key
// db_host.
Result<Value::Map> FileSource::ReadTree() const {
    if (auto ok = inspect(file_path_); !ok) {
        return ok.error();
    }
    auto text = readFile(file_path_);
    if (!text) {
        return Wrap("error reading configuration file", text.error());
    }
    Result<Value::Map> tree = Value::Map{};
    if (file_type_ == "json") {
        tree = parseJson(*text);
    } else if (file_type_ == "env") {
        Value::Map flat;
        for (auto& [name, value] : parseDotenv(*text)) {
            // Dotenv values stay text, so PORT=8080 holds "8080" here, whereas the same variable
            // in the environment is typed. A repeated name keeps its last value.
            flat[name] = Value(value);
        }
        tree = std::move(flat);
    } else {
        tree = parseYaml(*text);
    }
    if (!tree) {
        return Wrap("error reading configuration file", tree.error());
    }
    return tree;
}

Status FileSource::Load(Value::Map& into) {
    if (auto ok = inspect(file_path_); !ok) {
        return ok;
    }
    auto text = readFile(file_path_);
    if (!text) {
        return Wrap("error reading configuration file", text.error());
    }
    // Parsing goes into a separate map first, so a file that fails to parse leaves the caller's
    // map untouched.
    Value::Map parsed;
    if (file_type_ == "yaml" || file_type_ == "yml") {
        auto tree = parseYaml(*text);
        if (!tree) {
            return Wrap("error parsing YAML configuration", tree.error());
        }
        parsed = std::move(*tree);
    } else if (file_type_ == "json") {
        auto tree = parseJson(*text);
        if (!tree) {
            return Wrap("error parsing JSON configuration", tree.error());
        }
        parsed = std::move(*tree);
    } else if (file_type_ == "env") {
        // Each name is stored under two spellings: DB_HOST gives db.host and db_host. Both are
        // flat keys, the dot being part of the key text, so they do not merge into a nested db
        // section.
        for (auto& [name, value] : parseDotenv(*text)) {
            std::string dotted = name;
            std::string underscored = name;
            std::replace(dotted.begin(), dotted.end(), '_', '.');
            std::replace(underscored.begin(), underscored.end(), '.', '_');
            parsed[dotted] = Value(value);
            parsed[underscored] = Value(value);
        }
    } else {
        return Error::New(fmt::format("unsupported file type: {}", file_type_));
    }
    mergeMaps(into, parsed);
    return Ok();
}

std::shared_ptr<EnvSource> NewEnvSource(std::string prefix, std::string delimiter,
                                        std::map<std::string, std::string> mapping) {
    return std::make_shared<EnvSource>(std::move(prefix), std::move(delimiter), std::move(mapping));
}

Status EnvSource::Load(Value::Map& into) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; entry++) {
        std::string_view kv = *entry;
        size_t eq = kv.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        std::string_view name = kv.substr(0, eq);
        std::string_view value = kv.substr(eq + 1);
        // The prefix filter runs before the mapping, so a mapped variable must carry the prefix
        // too. An empty prefix admits the whole environment.
        if (!prefix_.empty() && !name.starts_with(prefix_)) {
            continue;
        }
        std::string key;
        // The mapping is compared with the full variable name, prefix included, and its key is
        // used as written, without lower-casing. If two keys name the same variable, only the
        // first in key order is set.
        for (const auto& [config_key, variable] : mapping_) {
            if (variable == name) {
                key = config_key;
                break;
            }
        }
        if (key.empty()) {
            // With the prefix "MCP_" and the delimiter "_", MCP_SERVER_PORT is cut to SERVER_PORT
            // and becomes server.port. Every delimiter opens a level, so MCP_SERVER_READ_TIMEOUT
            // becomes server.read.timeout; a key with an underscore in it needs a mapping entry.
            std::vector<std::string> parts = Split(name.substr(prefix_.size()), delimiter_);
            for (size_t i = 0; i < parts.size(); i++) {
                if (i > 0) {
                    key.push_back('.');
                }
                key += ToLower(parts[i]);
            }
        }
        // A variable named exactly like the prefix leaves no key to set.
        if (key.empty()) {
            continue;
        }
        SetNested(into, Split(key, "."), TypeEnvValue(value));
    }
    return Ok();
}

namespace {

// A value without commas: a flag, a number, a duration, or else the text itself.
Value typeEnvScalar(std::string_view text) {
    // The flags are matched before the numbers, so "1" and "0" are stored as booleans and an
    // integer read of them depends on ToInt. The match is case-sensitive: "True" ends up as text.
    if (text == "true" || text == "yes" || text == "1") {
        return Value(true);
    }
    if (text == "false" || text == "no" || text == "0") {
        return Value(false);
    }
    // Base 10 turns off the prefixes, so "010" is ten here and not octal eight.
    if (auto i = ParseInt(text, 10)) {
        return Value(*i);
    }
    if (auto d = ParseFloat(text)) {
        return Value(*d);
    }
    // Reached by texts such as "30s", which the number parsers refuse because of the unit. The
    // dereference below relies on this test having parsed the same text.
    if (isDurationText(text)) {
        return Value(*ParseDuration(text));
    }
    return Value(std::string(text));
}

// A comma-separated value: a list of integers or of numbers, without the empty pieces, when
// every piece is one; else the list of the trimmed texts.
Value::List typeEnvList(std::string_view text) {
    std::vector<std::string> pieces;
    for (const std::string& piece : Split(text, ",")) {
        pieces.emplace_back(TrimSpace(piece));
    }
    // Empty pieces leave both flags alone, so a lone "," counts as all integers and gives an empty
    // list.
    bool all_ints = true;
    bool any_text = false;
    for (const std::string& piece : pieces) {
        if (piece.empty()) {
            continue;
        }
        if (ParseInt(piece, 10)) {
            continue;
        }
        all_ints = false;
        if (!ParseFloat(piece)) {
            any_text = true;
        }
    }
    Value::List list;
    // One type is chosen for the whole list: "1,2,,3" gives the integers 1, 2, 3 and "1,2.5" gives
    // 1.0 and 2.5. With "1,a," every piece is kept as text, the empty last one included. Flags are
    // not recognised in lists, so "1,0" stays two integers.
    if (all_ints) {
        for (const std::string& piece : pieces) {
            if (!piece.empty()) {
                list.emplace_back(*ParseInt(piece, 10));
            }
        }
    } else if (any_text) {
        for (const std::string& piece : pieces) {
            list.emplace_back(piece);
        }
    } else {
        for (const std::string& piece : pieces) {
            if (!piece.empty()) {
                list.emplace_back(*ParseFloat(piece));
            }
        }
    }
    return list;
}

}  // namespace

Value TypeEnvValue(std::string_view text) {
    // A variable that is set but empty yields empty text, not null, so it still overrides a value
    // from an earlier source.
    if (text.empty()) {
        return Value(std::string());
    }
    if (text.find(',') == std::string_view::npos) {
        return typeEnvScalar(text);
    }
    return Value(typeEnvList(text));
}

}  // namespace trevask::config

/*
 * Converts the text of an HCL job file into the JSON form of a Nomad job, and separately checks
 * such JSON for mistakes. The conversion is driven by a tree of Spec tables rooted at kJob:
 * convertBlock and convertBody call each other down the parsed blocks, look names up in the
 * matching table and, when canonicalising, start from its defaults. The first mistake is thrown as
 * a SpecError and becomes the error result of JobFromHCL, whereas ValidateJob works on finished
 * JSON and gathers a list of messages. The tables are constants built from top to bottom, so one
 * that copies another's defaults must come after it.
 */
#include "tests/sim/job_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/core/duration.hpp"
#include "tests/sim/hcl.hpp"

namespace trevask::sim {
namespace {

using nlohmann::json;

// Passed to the parser and also put in front of conversion errors, so that both stages work with
// one file name.
constexpr std::string_view kFile = "input.hcl";

// Thrown from any depth of the conversion and caught only in JobFromHCL, which joins the three
// fields into one message. It does not derive from std::exception, so a handler for that type
// would not catch it.
struct SpecError {
    hcl::Position pos;
    std::string summary;
    std::string detail;
};

// The type an argument must have in the JSON, which convertValue enforces. The HCL value may
// differ from it: kString accepts numbers and booleans as text, kInt accepts "8080", and kDuration
// accepts only text such as "30s" and stores a count.
enum class Kind { kString, kInt, kBool, kDuration, kStrings, kAny };

// How a block of the job file maps onto the job's JSON.
enum class Shape {
    kSchema,     // the listed arguments and blocks only
    kStringMap,  // any argument, values as text (meta, env)
    kFreeMap,    // any argument or block (driver config)
};

// Child points to a Spec while Spec holds a vector of Child, so the name has to be known before
// either is defined.
struct Spec;

// Maps one argument from its HCL name to its JSON key. The two can differ beyond their case, as
// with "static" and "Value" in kPort, so both are spelled out.
struct Attr {
    const char* hcl;
    const char* key;
    Kind kind;
};

// Maps a nested block type to its JSON key and to the table for its contents. The table is held by
// pointer and not owned, which works because the tables live as long as the program.
struct Child {
    const char* hcl;
    const char* key;
    const Spec* spec;
    // When true, the blocks are gathered in a JSON array in the order written; when false, the key
    // holds a single object and a second block of the type is an error.
    bool repeated;
};

// The tables below use designated initialisers, which must follow the order of these members, so
// moving a member means reordering the tables too.
struct Spec {
    Shape shape = Shape::kSchema;
    std::vector<Attr> attrs;
    std::vector<Child> children;
    // Null means the block takes no label, and convertBlock then rejects one. Otherwise exactly
    // one label is required and is stored under this key.
    const char* label_key = nullptr;  // where the block's one label goes
    // Copied as the starting object when canonicalising. A key listed here but in neither attrs
    // nor children cannot be set from the job file: writing it there is an unsupported argument or
    // block.
    json defaults = json::object();   // what canonicalisation fills in
};

// Durations are stored in the JSON as plain nanosecond counts, so defaults are written as
// multiples of this. Being 64 bits wide, it keeps products such as 3600 * kSecond from overflowing
// an int.
constexpr int64_t kSecond = 1'000'000'000;

const Spec kStringMap{.shape = Shape::kStringMap};
const Spec kFreeMap{.shape = Shape::kFreeMap};

// Has no defaults, so even a canonicalised check_restart block holds only the arguments that were
// written.
const Spec kCheckRestart{
    .attrs = {{"limit", "Limit", Kind::kInt},
              {"grace", "Grace", Kind::kDuration},
              {"ignore_warnings", "IgnoreWarnings", Kind::kBool}},
};

// The CheckRestart default is null, and a check_restart block replaces it with an object. As
// "port" names a port label and not a number, its value goes to PortLabel as text.
const Spec kCheck{
    .attrs = {{"name", "Name", Kind::kString},
              {"type", "Type", Kind::kString},
              {"command", "Command", Kind::kString},
              {"args", "Args", Kind::kStrings},
              {"path", "Path", Kind::kString},
              {"protocol", "Protocol", Kind::kString},
              {"port", "PortLabel", Kind::kString},
              {"expose", "Expose", Kind::kBool},
              {"address_mode", "AddressMode", Kind::kString},
              {"interval", "Interval", Kind::kDuration},
              {"timeout", "Timeout", Kind::kDuration},
              {"initial_status", "InitialStatus", Kind::kString},
              {"tls_server_name", "TLSServerName", Kind::kString},
              {"tls_skip_verify", "TLSSkipVerify", Kind::kBool},
              {"method", "Method", Kind::kString},
              {"body", "Body", Kind::kString},
              {"task", "TaskName", Kind::kString},
              {"success_before_passing", "SuccessBeforePassing", Kind::kInt},
              {"failures_before_critical", "FailuresBeforeCritical", Kind::kInt},
              {"on_update", "OnUpdate", Kind::kString}},
    .children = {{"check_restart", "CheckRestart", &kCheckRestart, false}},
    .defaults = {{"Name", ""},
                 {"Type", ""},
                 {"Command", ""},
                 {"Args", nullptr},
                 {"Path", ""},
                 {"Protocol", ""},
                 {"PortLabel", ""},
                 {"Expose", false},
                 {"AddressMode", ""},
                 {"Interval", 0},
                 {"Timeout", 0},
                 {"InitialStatus", ""},
                 {"TLSServerName", ""},
                 {"TLSSkipVerify", false},
                 {"Header", nullptr},
                 {"Method", ""},
                 {"CheckRestart", nullptr},
                 {"GRPCService", ""},
                 {"GRPCUseTLS", false},
                 {"TaskName", ""},
                 {"SuccessBeforePassing", 0},
                 {"FailuresBeforeCritical", 0},
                 {"Body", ""},
                 {"OnUpdate", "require_healthy"}},
};

// Shared by group and task services. Name defaults to the empty string, which canonicalizeJob
// takes as the sign to build a name from the job, group and task names, so that default must stay
// empty.
const Spec kService{
    .attrs = {{"name", "Name", Kind::kString},
              {"port", "PortLabel", Kind::kString},
              {"tags", "Tags", Kind::kStrings},
              {"canary_tags", "CanaryTags", Kind::kStrings},
              {"enable_tag_override", "EnableTagOverride", Kind::kBool},
              {"address_mode", "AddressMode", Kind::kString},
              {"address", "Address", Kind::kString},
              {"task", "TaskName", Kind::kString},
              {"on_update", "OnUpdate", Kind::kString},
              {"provider", "Provider", Kind::kString}},
    .children = {{"check", "Checks", &kCheck, true},
                 {"check_restart", "CheckRestart", &kCheckRestart, false},
                 {"meta", "Meta", &kStringMap, false},
                 {"canary_meta", "CanaryMeta", &kStringMap, false},
                 {"tagged_addresses", "TaggedAddresses", &kStringMap, false}},
    .defaults = {{"Name", ""},
                 {"Tags", nullptr},
                 {"CanaryTags", nullptr},
                 {"EnableTagOverride", false},
                 {"PortLabel", ""},
                 {"AddressMode", "auto"},
                 {"Address", ""},
                 {"Checks", nullptr},
                 {"CheckRestart", nullptr},
                 {"Connect", nullptr},
                 {"Meta", nullptr},
                 {"CanaryMeta", nullptr},
                 {"TaggedAddresses", nullptr},
                 {"TaskName", ""},
                 {"OnUpdate", "require_healthy"},
                 {"Provider", "consul"},
                 {"Cluster", "default"},
                 {"Identity", nullptr}},
};

// Value stays 0 unless "static" is given, and that 0 is what marks the port as dynamic when
// convertBody sorts the ports of a network.
const Spec kPort{
    .attrs = {{"static", "Value", Kind::kInt},
              {"to", "To", Kind::kInt},
              {"host_network", "HostNetwork", Kind::kString}},
    .label_key = "Label",
    .defaults = {{"Value", 0}, {"To", 0}, {"HostNetwork", "default"}},
};

// convertBody recognises this table by its address in order to split the ports, so a copy of it
// used elsewhere would not get that treatment.
const Spec kNetwork{
    .attrs = {{"mode", "Mode", Kind::kString}, {"hostname", "Hostname", Kind::kString}},
    // Ports with a "static" value move to ReservedPorts once the block is read.
    .children = {{"port", "DynamicPorts", &kPort, true}},
    .defaults = {{"Mode", ""},
                 {"Device", ""},
                 {"CIDR", ""},
                 {"IP", ""},
                 {"Hostname", ""},
                 {"MBits", 0},
                 {"DNS", nullptr},
                 {"ReservedPorts", nullptr},
                 {"DynamicPorts", nullptr}},
};

// Used by both kRestart and kGroup, so a group without a restart block and one with an empty
// restart block end up with the same policy. Interval is 30 * 60 seconds, that is
// 1,800,000,000,000 nanoseconds.
const json kServiceRestart = {{"Interval", 30 * 60 * kSecond},
                              {"Attempts", 2},
                              {"Delay", 15 * kSecond},
                              {"Mode", "fail"},
                              {"RenderTemplates", false}};

// Arguments left out of a restart block come from these defaults, also in a task: a task block
// with only attempts = 5 gets the 15 second delay from here and not the delay of its group.
const Spec kRestart{
    .attrs = {{"attempts", "Attempts", Kind::kInt},
              {"interval", "Interval", Kind::kDuration},
              {"delay", "Delay", Kind::kDuration},
              {"mode", "Mode", Kind::kString},
              {"render_templates", "RenderTemplates", Kind::kBool}},
    .defaults = kServiceRestart,
};

// The defaults describe unlimited rescheduling, with a first delay of 30 seconds and a maximum of
// one hour. kGroup copies them for groups without a reschedule block.
const Spec kReschedule{
    .attrs = {{"attempts", "Attempts", Kind::kInt},
              {"interval", "Interval", Kind::kDuration},
              {"delay", "Delay", Kind::kDuration},
              {"delay_function", "DelayFunction", Kind::kString},
              {"max_delay", "MaxDelay", Kind::kDuration},
              {"unlimited", "Unlimited", Kind::kBool}},
    .defaults = {{"Attempts", 0},
                 {"Interval", 0},
                 {"Delay", 30 * kSecond},
                 {"DelayFunction", "exponential"},
                 {"MaxDelay", 3600 * kSecond},
                 {"Unlimited", true}},
};

// The defaults are copied into kGroup and kJob. An update block replaces that copy as a whole, but
// since its own object starts from the same defaults, a block that sets only canary = 1 still has
// MaxParallel 1 and the "checks" health check.
const Spec kUpdate{
    .attrs = {{"stagger", "Stagger", Kind::kDuration},
              {"max_parallel", "MaxParallel", Kind::kInt},
              {"health_check", "HealthCheck", Kind::kString},
              {"min_healthy_time", "MinHealthyTime", Kind::kDuration},
              {"healthy_deadline", "HealthyDeadline", Kind::kDuration},
              {"progress_deadline", "ProgressDeadline", Kind::kDuration},
              {"canary", "Canary", Kind::kInt},
              {"auto_revert", "AutoRevert", Kind::kBool},
              {"auto_promote", "AutoPromote", Kind::kBool}},
    .defaults = {{"Stagger", 30 * kSecond},
                 {"MaxParallel", 1},
                 {"HealthCheck", "checks"},
                 {"MinHealthyTime", 10 * kSecond},
                 {"HealthyDeadline", 300 * kSecond},
                 {"ProgressDeadline", 600 * kSecond},
                 {"Canary", 0},
                 {"AutoRevert", false},
                 {"AutoPromote", false}},
};

// A constraint written without an operator gets "=", so attribute and value alone state an
// equality.
const Spec kConstraint{
    .attrs = {{"attribute", "LTarget", Kind::kString},
              {"operator", "Operand", Kind::kString},
              {"value", "RTarget", Kind::kString}},
    .defaults = {{"LTarget", ""}, {"Operand", "="}, {"RTarget", ""}},
};

const Spec kEphemeralDisk{
    .attrs = {{"size", "SizeMB", Kind::kInt},
              {"sticky", "Sticky", Kind::kBool},
              {"migrate", "Migrate", Kind::kBool}},
    .defaults = {{"Sticky", false}, {"Migrate", false}, {"SizeMB", 300}},
};

// kTask copies these defaults for a task without a resources block. With a block that sets only
// cpu = 500, the result is CPU 500 and MemoryMB still 300.
const Spec kResources{
    .attrs = {{"cpu", "CPU", Kind::kInt},
              {"cores", "Cores", Kind::kInt},
              {"memory", "MemoryMB", Kind::kInt},
              {"memory_max", "MemoryMaxMB", Kind::kInt}},
    .defaults = {{"CPU", 100},
                 {"Cores", 0},
                 {"MemoryMB", 300},
                 {"MemoryMaxMB", 0},
                 {"DiskMB", nullptr},
                 {"Networks", nullptr},
                 {"Devices", nullptr},
                 {"IOPS", nullptr}},
};

const Spec kLogs{
    .attrs = {{"max_files", "MaxFiles", Kind::kInt},
              {"max_file_size", "MaxFileSizeMB", Kind::kInt},
              {"disabled", "Disabled", Kind::kBool}},
    .defaults = {{"MaxFiles", 10}, {"MaxFileSizeMB", 10}, {"Disabled", false}},
};

// EmbeddedTmpl, SourcePath, DestPath and ChangeSignal have no default, so these keys are absent
// unless the block sets them. Readers of the JSON have to allow for that.
const Spec kTemplate{
    .attrs = {{"data", "EmbeddedTmpl", Kind::kString},
              {"source", "SourcePath", Kind::kString},
              {"destination", "DestPath", Kind::kString},
              {"env", "Envvars", Kind::kBool},
              {"change_mode", "ChangeMode", Kind::kString},
              {"change_signal", "ChangeSignal", Kind::kString},
              {"perms", "Perms", Kind::kString}},
    .defaults = {{"ChangeMode", "restart"}, {"Perms", "0644"}, {"Envvars", false}},
};

// These defaults apply only once a vault block is present. Without one, the task's Vault stays
// null, so an empty vault block and a missing one give different jobs.
const Spec kVault{
    .attrs = {{"role", "Role", Kind::kString},
              {"policies", "Policies", Kind::kStrings},
              {"change_mode", "ChangeMode", Kind::kString},
              {"change_signal", "ChangeSignal", Kind::kString},
              {"env", "Env", Kind::kBool},
              {"disable_file", "DisableFile", Kind::kBool},
              {"namespace", "Namespace", Kind::kString},
              {"cluster", "Cluster", Kind::kString}},
    .defaults = {{"Role", ""},
                 {"Policies", nullptr},
                 {"ChangeMode", "restart"},
                 {"ChangeSignal", ""},
                 {"Env", true},
                 {"DisableFile", false},
                 {"Namespace", ""},
                 {"Cluster", "default"}},
};

// RestartPolicy is left out of the defaults: canonicalizeJob tells by the missing key that the
// task has no restart block and copies the group's policy. A default here, even null, would stop
// that inheritance.
const Spec kTask{
    .attrs = {{"driver", "Driver", Kind::kString},
              {"user", "User", Kind::kString},
              {"kill_timeout", "KillTimeout", Kind::kDuration},
              {"kill_signal", "KillSignal", Kind::kString},
              {"leader", "Leader", Kind::kBool},
              {"shutdown_delay", "ShutdownDelay", Kind::kDuration},
              {"kind", "Kind", Kind::kString}},
    .children = {{"config", "Config", &kFreeMap, false},
                 {"env", "Env", &kStringMap, false},
                 {"meta", "Meta", &kStringMap, false},
                 {"resources", "Resources", &kResources, false},
                 {"service", "Services", &kService, true},
                 {"restart", "RestartPolicy", &kRestart, false},
                 {"logs", "LogConfig", &kLogs, false},
                 {"template", "Templates", &kTemplate, true},
                 {"vault", "Vault", &kVault, false},
                 {"constraint", "Constraints", &kConstraint, true}},
    .label_key = "Name",
    .defaults = {{"Driver", ""},
                 {"User", ""},
                 {"Lifecycle", nullptr},
                 {"Config", nullptr},
                 {"Constraints", nullptr},
                 {"Affinities", nullptr},
                 {"Env", nullptr},
                 {"Services", nullptr},
                 {"Resources", kResources.defaults},
                 {"Meta", nullptr},
                 {"KillTimeout", 5 * kSecond},
                 {"LogConfig", kLogs.defaults},
                 {"Artifacts", nullptr},
                 {"Vault", nullptr},
                 {"Templates", nullptr},
                 {"DispatchPayload", nullptr},
                 {"VolumeMounts", nullptr},
                 {"Leader", false},
                 {"ShutdownDelay", 0},
                 {"KillSignal", ""},
                 {"Kind", ""},
                 {"ScalingPolicies", nullptr},
                 {"Identity", nullptr}},
};

// Copies defaults from kServiceRestart, kReschedule, kEphemeralDisk and kUpdate, which must
// therefore be initialised above. Migrate has no entry among the children, so its value comes from
// the defaults alone.
const Spec kGroup{
    .attrs = {{"count", "Count", Kind::kInt}, {"shutdown_delay", "ShutdownDelay", Kind::kDuration}},
    .children = {{"task", "Tasks", &kTask, true},
                 {"network", "Networks", &kNetwork, true},
                 {"service", "Services", &kService, true},
                 {"restart", "RestartPolicy", &kRestart, false},
                 {"reschedule", "ReschedulePolicy", &kReschedule, false},
                 {"update", "Update", &kUpdate, false},
                 {"ephemeral_disk", "EphemeralDisk", &kEphemeralDisk, false},
                 {"constraint", "Constraints", &kConstraint, true},
                 {"meta", "Meta", &kStringMap, false}},
    .label_key = "Name",
    .defaults = {{"Count", 1},
                 {"Constraints", nullptr},
                 {"Affinities", nullptr},
                 {"Tasks", nullptr},
                 {"Spreads", nullptr},
                 {"Volumes", nullptr},
                 {"RestartPolicy", kServiceRestart},
                 {"ReschedulePolicy", kReschedule.defaults},
                 {"EphemeralDisk", kEphemeralDisk.defaults},
                 {"Update", kUpdate.defaults},
                 {"Migrate",
                  {{"MaxParallel", 1},
                   {"HealthCheck", "checks"},
                   {"MinHealthyTime", 10 * kSecond},
                   {"HealthyDeadline", 300 * kSecond}}},
                 {"Networks", nullptr},
                 {"Meta", nullptr},
                 {"Services", nullptr},
                 {"ShutdownDelay", nullptr},
                 {"StopAfterClientDisconnect", nullptr},
                 {"MaxClientDisconnect", nullptr},
                 {"Scaling", nullptr},
                 {"Consul", nullptr}},
};

// The root of the table tree. The block label becomes ID and not Name; an omitted name stays empty
// here until canonicalizeJob copies the ID into it.
const Spec kJob{
    .attrs = {{"name", "Name", Kind::kString},
              {"type", "Type", Kind::kString},
              {"priority", "Priority", Kind::kInt},
              {"region", "Region", Kind::kString},
              {"namespace", "Namespace", Kind::kString},
              {"datacenters", "Datacenters", Kind::kStrings},
              {"node_pool", "NodePool", Kind::kString},
              {"all_at_once", "AllAtOnce", Kind::kBool}},
    .children = {{"group", "TaskGroups", &kGroup, true},
                 {"update", "Update", &kUpdate, false},
                 {"constraint", "Constraints", &kConstraint, true},
                 {"meta", "Meta", &kStringMap, false}},
    .label_key = "ID",
    .defaults = {{"Region", "global"},
                 {"Namespace", "default"},
                 {"ParentID", ""},
                 {"Name", ""},
                 {"Type", "service"},
                 {"Priority", 50},
                 {"AllAtOnce", false},
                 {"Datacenters", json::array({"*"})},
                 {"NodePool", "default"},
                 {"Constraints", nullptr},
                 {"Affinities", nullptr},
                 {"TaskGroups", nullptr},
                 {"Update", kUpdate.defaults},
                 {"Multiregion", nullptr},
                 {"Spreads", nullptr},
                 {"Periodic", nullptr},
                 {"ParameterizedJob", nullptr},
                 {"Dispatched", false},
                 {"DispatchIdempotencyToken", ""},
                 {"Payload", nullptr},
                 {"Meta", nullptr},
                 {"ConsulToken", ""},
                 {"ConsulNamespace", ""},
                 {"VaultToken", ""},
                 {"VaultNamespace", ""},
                 {"NomadTokenID", ""},
                 {"Status", ""},
                 {"StatusDescription", ""},
                 {"Stable", false},
                 {"Version", 0},
                 {"SubmitTime", nullptr},
                 {"CreateIndex", 0},
                 {"ModifyIndex", 0},
                 {"JobModifyIndex", 0},
                 {"Stop", false}},
};

// --- conversion ---

std::string typeWord(Kind kind) {
    // The words appear in error messages as the required type. Durations fall under the default
    // because they are written as strings in HCL.
    switch (kind) {
        case Kind::kInt:
            return "number";
        case Kind::kBool:
            return "bool";
        case Kind::kStrings:
            return "list of string";
        default:
            return "string";
    }
}

// A value as text, converted the way HCL converts primitives; nullopt when it is no primitive.
std::optional<std::string> asText(const json& v) {
    if (v.is_string()) {
        return v.get<std::string>();
    }
    if (v.is_boolean()) {
        return v.get<bool>() ? "true" : "false";
    }
    // Must come before the general number test, which is true for integers too; going through a
    // double would lose digits above 2^53.
    if (v.is_number_integer()) {
        return std::to_string(v.get<int64_t>());
    }
    if (v.is_number()) {
        return fmt::format("{}", v.get<double>());
    }
    // Null, lists and objects have no text form; the caller decides whether that is an error.
    return std::nullopt;
}

// Returns the JSON value to store, or throws a SpecError at the argument's position. Conversions
// are accepted only when nothing is lost, so "80" and 80.0 both give the integer 80 while "80a"
// and 80.5 are refused.
json convertValue(const hcl::Attribute& attr, Kind kind) {
    const json& v = attr.value;
    // A lambda so that the message is formatted only when a case fails; each caller throws what it
    // returns.
    auto unsuitable = [&]() -> SpecError {
        return {attr.pos, "Incorrect attribute value type",
                fmt::format("Inappropriate value for attribute \"{}\": {} required.", attr.name,
                            typeWord(kind))};
    };
    switch (kind) {
        case Kind::kAny:
            return v;
        case Kind::kString: {
            auto text = asText(v);
            if (!text) {
                throw unsuitable();
            }
            return *text;
        }
        case Kind::kInt:
            if (v.is_number_integer()) {
                return v;
            }
            // A float passes only if dropping its fraction leaves it unchanged: 2.0 is stored as
            // the integer 2, and 2.5 falls through to the error.
            if (v.is_number_float() && v.get<double>() == static_cast<int64_t>(v.get<double>())) {
                return static_cast<int64_t>(v.get<double>());
            }
            if (v.is_string()) {
                try {
                    size_t used = 0;
                    int64_t n = std::stoll(v.get<std::string>(), &used);
                    // stoll stops at the first character that is not a digit, so the count of used
                    // characters must equal the length. For "80a" it uses 2 of 3 and the value is
                    // refused.
                    if (used == v.get<std::string>().size()) {
                        return n;
                    }
                } catch (const std::exception&) {
                }
            }
            // Also reached when stoll throws, for text without a number or one too large for 64
            // bits; the empty handler lets both end in the same type error as other values.
            throw unsuitable();
        case Kind::kBool:
            if (v.is_boolean()) {
                return v;
            }
            // Only these two exact spellings convert. Numbers such as 1 and 0 are refused, as is
            // "True".
            if (v == "true" || v == "false") {
                return v == "true";
            }
            throw unsuitable();
        case Kind::kDuration: {
            auto text = asText(v);
            // The extra string test is needed because asText also turns numbers into text. A bare
            // 30 has no unit and is refused, while "30s" goes on to the parser.
            if (!text || !v.is_string()) {
                throw unsuitable();
            }
            auto d = ParseDuration(*text);
            if (!d) {
                throw SpecError{attr.pos, "Unsuitable value",
                                fmt::format("time: invalid duration \"{}\"", *text)};
            }
            // The bare count is stored, so Duration has to count nanoseconds to agree with the
            // defaults built from kSecond.
            return d->count();
        }
        case Kind::kStrings: {
            if (!v.is_array()) {
                throw unsuitable();
            }
            json out = json::array();
            // Elements are converted singly, so [80, "http"] gives ["80", "http"]. One nested list
            // or null makes the whole argument fail.
            for (const json& element : v) {
                auto text = asText(element);
                if (!text) {
                    throw unsuitable();
                }
                out.push_back(*text);
            }
            return out;
        }
    }
    return v;
}

// Declared ahead because convertBlock and convertBody call each other, one level of nesting per
// round.
json convertBody(const hcl::Body& body, const Spec& spec, bool canonicalize);

// Checks the labels against the table before the body is read, so a wrong label is reported ahead
// of mistakes inside the block.
json convertBlock(const hcl::Block& block, const Spec& spec, bool canonicalize) {
    size_t want_labels = spec.label_key != nullptr ? 1 : 0;
    if (block.labels.size() < want_labels) {
        throw SpecError{block.pos, fmt::format("Missing name for {}", block.type),
                        fmt::format("All {} blocks must have 1 labels (name).", block.type)};
    }
    if (block.labels.size() > want_labels) {
        throw SpecError{block.pos, fmt::format("Extraneous label for {}", block.type),
                        fmt::format("No more than {} labels are expected for {} blocks.",
                                    want_labels, block.type)};
    }
    json out = convertBody(block.body, spec, canonicalize);
    // Set after the body, so the label wins over a default for the same key. For task "web" this
    // yields Name "web".
    if (spec.label_key != nullptr) {
        out[spec.label_key] = block.labels.front();
    }
    return out;
}

// Converts the contents of one block by the shape of its table. Without canonicalize, the result
// holds what the file says and no defaults, so callers must expect missing keys.
json convertBody(const hcl::Body& body, const Spec& spec, bool canonicalize) {
    if (spec.shape == Shape::kStringMap || spec.shape == Shape::kFreeMap) {
        json out = json::object();
        for (const auto& attr : body.attributes) {
            // Driver config keeps values with their own types, numbers and lists included, whereas
            // env and meta turn them into text: PORT = 80 becomes "80". A list in env or meta is
            // an error.
            out[attr.name] =
                spec.shape == Shape::kFreeMap ? attr.value : convertValue(attr, Kind::kString);
        }
        for (const auto& block : body.blocks) {
            if (spec.shape == Shape::kStringMap) {
                throw SpecError{
                    block.pos, "Unsupported block type",
                    fmt::format("Blocks of type \"{}\" are not expected here.", block.type)};
            }
            // Indexing creates a null for a new key and push_back turns it into an array, so a
            // nested block is a list even when it appears once. The nested body is again
            // free-form.
            out[block.type].push_back(convertBody(block.body, kFreeMap, canonicalize));
        }
        return out;
    }

    // A copy, so the shared table is not altered. Written arguments and blocks then overwrite its
    // entries.
    json out = canonicalize ? spec.defaults : json::object();
    for (const auto& attr : body.attributes) {
        auto it = std::find_if(spec.attrs.begin(), spec.attrs.end(),
                               [&](const Attr& a) { return attr.name == a.hcl; });
        if (it == spec.attrs.end()) {
            throw SpecError{
                attr.pos, "Unsupported argument",
                fmt::format("An argument named \"{}\" is not expected here.", attr.name)};
        }
        out[it->key] = convertValue(attr, it->kind);
    }
    // Holds only the types of non-repeated blocks. The output cannot serve for this test, since a
    // default such as RestartPolicy is already there before any block is read.
    std::set<std::string> seen;
    for (const auto& block : body.blocks) {
        auto it = std::find_if(spec.children.begin(), spec.children.end(),
                               [&](const Child& c) { return block.type == c.hcl; });
        if (it == spec.children.end()) {
            throw SpecError{
                block.pos, "Unsupported block type",
                fmt::format("Blocks of type \"{}\" are not expected here.", block.type)};
        }
        json child = convertBlock(block, *it->spec, canonicalize);
        if (it->repeated) {
            // The key is null from the defaults or is created as null by this lookup; both are
            // replaced by an empty array before the first element is added.
            if (!out[it->key].is_array()) {
                out[it->key] = json::array();
            }
            out[it->key].push_back(std::move(child));
        } else {
            if (!seen.insert(block.type).second) {
                throw SpecError{block.pos, fmt::format("Duplicate {} block", block.type),
                                fmt::format("Only one {} block is allowed. Another was defined "
                                            "earlier.",
                                            block.type)};
            }
            // Replaces the default as a whole, without merging. Omitted arguments are still filled
            // in, because the child object started from the defaults of its own table.
            out[it->key] = std::move(child);
        }
    }
    if (&spec == &kNetwork) {
        // A port with a static value is a reserved port.
        json dynamic = json::array();
        // Iterates over a copy, so out can be changed inside the loop. Without port blocks the
        // value is either missing or null, and both give no iterations.
        for (json& port : out.value("DynamicPorts", json::array())) {
            // With port "http" static = 8080 and port "admin" without a value, "http" goes to
            // ReservedPorts and "admin" remains in DynamicPorts. A static value of 0 counts as
            // dynamic.
            if (port.value("Value", 0) != 0) {
                out["ReservedPorts"].push_back(port);
            } else {
                dynamic.push_back(port);
            }
        }
        // Null rather than an empty array matches the default. This is written without
        // canonicalize too, so a converted network has the DynamicPorts key in either mode.
        out["DynamicPorts"] = dynamic.empty() ? json(nullptr) : dynamic;
    }
    return out;
}

// Calls fn on the elements of an array member and does nothing when the member is missing or null,
// as list members without blocks are. The elements are passed by reference so that fn can change
// them in place.
template <class F>
void forEach(json& doc, const char* key, F fn) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_array()) {
        for (json& element : *it) {
            fn(element);
        }
    }
}

// What Nomad's canonicalisation derives from other fields.
void canonicalizeJob(json& job) {
    // Has to come first: the service names below are built from the job name. The Name key exists
    // only because the defaults were filled in, so this function must not be given a job converted
    // without them.
    if (job["Name"] == "") {
        job["Name"] = job["ID"];
    }
    const std::string job_name = job["Name"].get<std::string>();
    forEach(job, "TaskGroups", [&](json& group) {
        const std::string group_name = group["Name"].get<std::string>();
        forEach(group, "Services", [&](json& service) {
            if (service["Name"] == "") {
                // In job "shop" and group "api", an unnamed group service becomes "shop-api"; the
                // same service inside task "web" becomes "shop-api-web".
                service["Name"] = fmt::format("{}-{}", job_name, group_name);
            }
        });
        forEach(group, "Tasks", [&](json& task) {
            // Tests for the key and not its value, which relies on kTask having no RestartPolicy
            // default. The group's policy is complete by now, from its block or from the defaults.
            if (!task.contains("RestartPolicy")) {
                task["RestartPolicy"] = group["RestartPolicy"];
            }
            forEach(task, "Services", [&](json& service) {
                if (service["Name"] == "") {
                    service["Name"] = fmt::format("{}-{}-{}", job_name, group_name,
                                                  task["Name"].get<std::string>());
                }
            });
        });
    });
}

// Service names must be DNS labels once runtime interpolations are set aside.
bool validServiceName(const std::string& name) {
    std::string label;
    for (size_t i = 0; i < name.size(); i++) {
        if (name.compare(i, 2, "${") == 0) {
            size_t end = name.find('}', i);
            if (end == std::string::npos) {
                return false;
            }
            label += "ENV-VAR";
            // Leaves i on the closing brace, which the loop's own increment then passes.
            i = end;
        } else {
            label += name[i];
        }
    }
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // The empty test must stay first, since front and back need at least one character. Dashes are
    // allowed inside but not at the ends, so "my-web" passes while "-web" and "my_web" fail.
    return !label.empty() && label.size() <= 63 && alnum(label.front()) && alnum(label.back()) &&
           std::all_of(label.begin(), label.end(), [&](char c) { return alnum(c) || c == '-'; });
}

// Appends to errs and carries on, so one service can add both a name and a port message. For group
// and task services alike, ports holds the labels of the group.
void validateServices(const json& services, const std::vector<std::string>& ports,
                      std::vector<std::string>& errs) {
    for (const json& service : services) {
        std::string name = TextMember(service, "Name");
        if (!validServiceName(name)) {
            errs.push_back(fmt::format(
                "Service name must be valid per RFC 1123 and can contain only alphanumeric "
                "characters or dashes and must be no longer than 63 characters: \"{}\"",
                name));
        }
        std::string port = TextMember(service, "PortLabel");
        // A service without a port is allowed, so the empty label is skipped. Otherwise the text
        // must equal a declared label, which means that a number such as "8080" fails unless a
        // port has that label.
        if (!port.empty() && std::find(ports.begin(), ports.end(), port) == ports.end()) {
            errs.push_back(fmt::format("port label \"{}\" referenced by services {} does not exist",
                                       port, name));
        }
    }
}

}  // namespace

// Gives an empty string for a missing, null or non-string member, which lets the checks run on
// incomplete JSON without exceptions. Callers cannot tell these cases from a member that is really
// empty.
std::string TextMember(const json& doc, const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference into doc, or to a shared empty array when the member is missing or no list.
// Do not pass a temporary as doc: the reference would outlive it.
const json& ListMember(const json& doc, const char* key) {
    static const json empty = json::array();
    auto it = doc.find(key);
    return it != doc.end() && it->is_array() ? *it : empty;
}

std::vector<std::string> GroupPortLabels(const json& group) {
    std::vector<std::string> labels;
    for (const json& network : ListMember(group, "Networks")) {
        // Both lists are needed, because convertBody has moved the static ports out of
        // DynamicPorts by the time a job is checked. Within a network the dynamic labels come
        // first.
        for (const char* kind : {"DynamicPorts", "ReservedPorts"}) {
            for (const json& port : ListMember(network, kind)) {
                labels.push_back(TextMember(port, "Label"));
            }
        }
    }
    return labels;
}

// Parser errors are passed on unchanged, and mistakes found in the conversion come back as errors
// with a position. Success means only that the file fits the tables; rules such as a missing
// driver are left to ValidateJob.
Result<json> JobFromHCL(std::string_view hcl_text, bool canonicalize) {
    auto body = hcl::Parse(hcl_text, kFile);
    if (!body) {
        return body.error();
    }
    try {
        const hcl::Block* job_block = nullptr;
        // Throws on its first pass, so any argument outside the job block is rejected and only the
        // first is reported.
        for (const auto& attr : body->attributes) {
            throw SpecError{
                attr.pos, "Unsupported argument",
                fmt::format("An argument named \"{}\" is not expected here.", attr.name)};
        }
        for (const auto& block : body->blocks) {
            if (block.type != "job") {
                throw SpecError{
                    block.pos, "Unsupported block type",
                    fmt::format("Blocks of type \"{}\" are not expected here.", block.type)};
            }
            if (job_block != nullptr) {
                throw SpecError{block.pos, "Duplicate job block",
                                "Only one job block is allowed. Another was defined earlier."};
            }
            // Points into body, which lives until the function returns, and so stays valid for the
            // conversion below.
            job_block = &block;
        }
        if (job_block == nullptr) {
            // There is no block to point at, so the error is placed at the start of the file.
            throw SpecError{{1, 1}, "Missing job block", "A job block is required."};
        }
        json job = convertBlock(*job_block, kJob, canonicalize);
        if (canonicalize) {
            canonicalizeJob(job);
        }
        return job;
    } catch (const SpecError& e) {
        return Errorf("{}:{},{}: {}; {}", kFile, e.pos.line, e.pos.column, e.summary, e.detail);
    }
}

// Returns the problems it finds, and an empty list when there are none. It expects defaults to be
// filled in: a job converted without them is reported for a missing name, type or datacenters even
// where canonicalising would have supplied them.
std::vector<std::string> ValidateJob(const json& job) {
    std::vector<std::string> errs;
    std::string id = TextMember(job, "ID");
    // The ID tests form one chain, so at most one message about the ID is given.
    if (id.empty()) {
        errs.push_back("Missing job ID");
    } else if (id.find(' ') != std::string::npos) {
        errs.push_back("Job ID contains a space");
    } else if (id.find('\0') != std::string::npos) {
        errs.push_back("Job ID contains a null character");
    }
    if (TextMember(job, "Name").empty()) {
        errs.push_back("Missing job name");
    }
    if (ListMember(job, "Datacenters").empty()) {
        errs.push_back("Missing job datacenters");
    }
    static const std::set<std::string> types = {"service", "batch", "system", "sysbatch"};
    // A missing or non-text type reads as the empty string, which is not in the set, so it is
    // reported as an invalid type too.
    if (!types.contains(TextMember(job, "Type"))) {
        errs.push_back(fmt::format("Invalid job type: \"{}\"", TextMember(job, "Type")));
    }
    if (ListMember(job, "TaskGroups").empty()) {
        errs.push_back("Missing job task groups");
    }
    // Does nothing when the group list is missing or empty, the case already reported just above.
    for (const json& group : ListMember(job, "TaskGroups")) {
        std::string group_name = TextMember(group, "Name");
        std::vector<std::string> ports = GroupPortLabels(group);
        if (ListMember(group, "Tasks").empty()) {
            errs.push_back(
                fmt::format("Task group {} validation failed: Missing tasks for task "
                            "group",
                            group_name));
        }
        validateServices(ListMember(group, "Services"), ports, errs);
        for (const json& task : ListMember(group, "Tasks")) {
            if (TextMember(task, "Driver").empty()) {
                errs.push_back(fmt::format("Task {} validation failed: Missing task driver",
                                           TextMember(task, "Name")));
            }
            // Task services are checked against the labels of the group's networks, since ports
            // are collected per group.
            validateServices(ListMember(task, "Services"), ports, errs);
        }
    }
    return errs;
}

}  // namespace trevask::sim

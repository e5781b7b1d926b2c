/*
 * Reads the conventions hosted jobs are stored under: job IDs, meta values and the image named in
 * an instance's config. A job ID is the prefix, the server name, a dash and an instance ID;
 * matching and name extraction both take that form apart. The functions keep no state and can be
 * called in any order.
 */
#include "execution/service/jobs.hpp"

#include "common/core/json.hpp"
#include "common/core/strings.hpp"

namespace trevask::execution::service {
namespace {

// How a JSON value's type is named in the identifier error.
std::string_view jsonTypeName(const nlohmann::json& value) {
    // All three numeric kinds share one name, and an array is called "list" where the library
    // would say "array".
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return "number";
        case nlohmann::json::value_t::boolean:
            return "boolean";
        case nlohmann::json::value_t::array:
            return "list";
        case nlohmann::json::value_t::object:
            return "object";
        case nlohmann::json::value_t::null:
            return "null";
        default:
            return value.type_name();
    }
}

}  // namespace

// The server name must be followed by exactly a dash and an instance ID, so a server "git" does
// not match the jobs of "git-hub".
bool isServerJobID(std::string_view job_id, std::string_view server_name) {
    if (!job_id.starts_with(kJobIDPrefix)) {
        return false;
    }
    job_id.remove_prefix(kJobIDPrefix.size());
    if (!job_id.starts_with(server_name)) {
        return false;
    }
    job_id.remove_prefix(server_name.size());
    return job_id.size() == 1 + kInstanceIDLength && job_id.front() == '-' &&
           job_id.find('-', 1) == std::string_view::npos;
}

// Cuts at the last dash because server names may hold dashes: the prefix plus "git-hub-ab12" gives
// "git-hub". An ID without the prefix, or with no dash after it, comes back whole.
std::string extractServerNameFromJobName(std::string_view job_name) {
    if (!job_name.starts_with(kJobIDPrefix)) {
        return std::string(job_name);
    }
    std::string_view rest = job_name.substr(kJobIDPrefix.size());
    size_t last_dash = rest.rfind('-');
    if (last_dash == std::string_view::npos) {
        return std::string(job_name);
    }
    return std::string(rest.substr(0, last_dash));
}

// An empty server ID on either side matches any server, but the prefix is still required.
bool ownedBy(std::string_view job_id, std::string_view meta_server_id, std::string_view server_id) {
    return job_id.starts_with(kJobIDPrefix) &&
           (server_id.empty() || meta_server_id.empty() || meta_server_id == server_id);
}

// Any other spelling, such as "yes" or an empty value, counts as false without an error.
bool parseMetaBool(std::string_view s) {
    return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::vector<std::string> splitMetaGroups(std::string_view joined) {
    return joined.empty() ? std::vector<std::string>{} : Split(joined, ",");
}

// A missing identifier, a non-string one and an empty one fail with separate messages; the number
// 5 gives "got number".
Result<std::string> RequestedImage(const model::MCPInstance& instance) {
    // An explicit null is named as a value of the wrong type, so not FindMember.
    const nlohmann::json* identifier = nullptr;
    if (instance.Config.is_object()) {
        if (auto it = instance.Config.find("identifier"); it != instance.Config.end()) {
            identifier = &*it;
        }
    }
    if (identifier == nullptr) {
        return Error::New("no docker image found in instance config");
    }
    std::string image;
    if (!ReadJSONValue(*identifier, image)) {
        return Errorf("docker image identifier must be a string, got {}",
                      jsonTypeName(*identifier));
    }
    if (image.empty()) {
        return Error::New("docker image identifier cannot be empty");
    }
    return image;
}

}  // namespace trevask::execution::service

#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"

// Nomad's job file handling, as the simulator's Nomad does it: a job file in HCL becomes the
// job as JSON with Nomad's field names (ID, TaskGroups[].Networks[].DynamicPorts[], Tasks[],
// Services[], ...), and a job is checked the way Nomad checks it at registration.
namespace trevask::sim {

// The job of a job file; with canonicalize, every default Nomad fills in is set too.
// Unsupported arguments and blocks fail as they do in Nomad.
Result<nlohmann::json> JobFromHCL(std::string_view hcl, bool canonicalize);

// What Nomad refuses in a job at registration; empty for a valid job.
std::vector<std::string> ValidateJob(const nlohmann::json& job);

// A text member of a job document, or "" when absent or not text.
std::string TextMember(const nlohmann::json& doc, const char* key);
// A list member of a job document, or an empty list when absent or not a list.
const nlohmann::json& ListMember(const nlohmann::json& doc, const char* key);

// The labels of a group's network ports.
std::vector<std::string> GroupPortLabels(const nlohmann::json& group);

}  // namespace trevask::sim

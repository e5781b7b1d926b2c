#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"
#include "execution/model/types.hpp"

// What the platform's jobs are called and what their meta says: the names and values the rules
// read, whatever runs the jobs.
namespace trevask::execution::service {

// Every job of the platform has the ID "mcp-trevask-" + server name + "-" + instance ID.
inline constexpr std::string_view kJobIDPrefix = "mcp-trevask-";
// The length of an instance ID.
inline constexpr size_t kInstanceIDLength = 8;
// The tag of the Consul services of the platform's instances, which the job template gives them.
inline constexpr std::string_view kMCPServiceTag = "trevask-mcp-server";

// True when job_id is "mcp-trevask-" + server_name + "-" + an 8-character instance ID without
// "-", so that the jobs of "weather" and "weather-pro" never mix.
bool isServerJobID(std::string_view job_id, std::string_view server_name);

// The server name inside a job name "mcp-trevask-<server>-<instance>"; any other name is
// returned unchanged.
std::string extractServerNameFromJobName(std::string_view job_name);

// Whether a caller acting for server_id may act on a job: its ID carries the platform's prefix,
// and the server ID in its meta, when the meta has one, is server_id. An empty server_id asks
// for the prefix alone.
bool ownedBy(std::string_view job_id, std::string_view meta_server_id, std::string_view server_id);

// Meta values as the platform's services and jobs write them: a boolean is true for 1, t, T,
// TRUE, true and True; groups are joined with "," (the empty text is no group).
bool parseMetaBool(std::string_view text);
std::vector<std::string> splitMetaGroups(std::string_view joined);

// The image an instance's request names: its config's "identifier", which must be non-empty
// text.
Result<std::string> RequestedImage(const model::MCPInstance& instance);

}  // namespace trevask::execution::service

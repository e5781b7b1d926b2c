#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/json.hpp"
#include "common/core/json_records.hpp"
#include "common/core/result.hpp"

// Records of Nomad's HTTP API, with Nomad's own field names. Only the fields the platform reads
// are decoded; a Job keeps the whole document it came from, so that a parsed job can be
// registered unchanged.
namespace trevask::nomad {

// A job as Nomad returns it from the parse and read calls.
struct Job {
    std::string ID;
    std::string Name;
    std::string Namespace;
    std::string Type;
    std::string Status;  // "pending", "running" or "dead"
    std::string StatusDescription;
    bool Stop = false;
    uint64_t Version = 0;
    int64_t SubmitTime = 0;  // nanoseconds since 1970
    uint64_t CreateIndex = 0;
    uint64_t ModifyIndex = 0;
    uint64_t JobModifyIndex = 0;
    nlohmann::json Raw;  // the whole document, as sent by Nomad
};

// One entry of the job list.
struct JobListStub {
    std::string ID;
    std::string ParentID;
    std::string Name;
    std::string Namespace;
    std::string Type;
    int64_t Priority = 0;
    bool Stop = false;
    std::string Status;
    std::string StatusDescription;
    uint64_t CreateIndex = 0;
    uint64_t ModifyIndex = 0;
    uint64_t JobModifyIndex = 0;
    int64_t SubmitTime = 0;                   // nanoseconds since 1970
    std::map<std::string, std::string> Meta;  // listed only when asked for (meta=true)
};

// One entry of a job's allocation list.
struct AllocationListStub {
    std::string ID;
    std::string EvalID;
    std::string Name;
    std::string Namespace;
    std::string NodeID;
    std::string NodeName;
    std::string JobID;
    uint64_t JobVersion = 0;
    std::string TaskGroup;
    std::string DesiredStatus;
    std::string ClientStatus;       // "pending", "running", "complete", "failed", "lost"
    std::string ClientDescription;  // why, in the client's words ("Failed tasks")
    uint64_t CreateIndex = 0;
    uint64_t ModifyIndex = 0;
    int64_t CreateTime = 0;  // nanoseconds since 1970
    int64_t ModifyTime = 0;  // nanoseconds since 1970
};

// What a list of many allocations needs of each to tell its job's state: the job, the status and
// the times. The texts are views of the page being read, valid while it is handed out.
struct AllocationSummary {
    std::string_view JobID;
    std::string_view ClientStatus;
    uint64_t CreateIndex = 0;
    int64_t CreateTime = 0;
    int64_t ModifyTime = 0;
};

// A port of a network resource (Resources.Networks[].DynamicPorts and ReservedPorts).
struct Port {
    std::string Label;
    int Value = 0;
    int To = 0;
    std::string HostNetwork;
};

struct NetworkResource {
    std::string Mode;
    std::string Device;
    std::string IP;
    std::vector<Port> ReservedPorts;
    std::vector<Port> DynamicPorts;
};

// A port of a group network in AllocatedResources.Shared.Ports.
struct PortMapping {
    std::string Label;
    int Value = 0;
    int To = 0;
    std::string HostIP;
};

struct Resources {
    int64_t CPU = 0;
    int64_t MemoryMB = 0;
    int64_t DiskMB = 0;
    std::vector<NetworkResource> Networks;
};

struct AllocatedSharedResources {
    std::vector<NetworkResource> Networks;
    std::vector<PortMapping> Ports;
};

struct AllocatedResources {
    AllocatedSharedResources Shared;
};

// One allocation, as read by its ID. Older Nomad versions list the ports of the group network
// under Resources; current ones under AllocatedResources.Shared.
struct Allocation {
    std::string ID;
    std::string Namespace;
    std::string EvalID;
    std::string Name;
    std::string NodeID;
    std::string NodeName;
    std::string JobID;
    std::string TaskGroup;
    std::string DesiredStatus;
    std::string ClientStatus;
    std::optional<nomad::Resources> Resources;
    std::optional<nomad::AllocatedResources> AllocatedResources;
    uint64_t CreateIndex = 0;
    uint64_t ModifyIndex = 0;
    int64_t CreateTime = 0;
    int64_t ModifyTime = 0;
};

struct Node {
    std::string ID;
    std::string Name;
    std::string Datacenter;
    std::string Status;
    std::string HTTPAddr;  // "host:port"
    std::map<std::string, std::string> Attributes;
};

// The answer to a register call.
struct JobRegisterResponse {
    std::string EvalID;
    uint64_t EvalCreateIndex = 0;
    uint64_t JobModifyIndex = 0;
    std::string Warnings;
    uint64_t Index = 0;
};

// Readers of Nomad's JSON documents, for JSONReader. Absent and null members leave the field at
// its zero value, as Nomad's own clients do; a member of the wrong type is an error.
// The long lists are read as records: the document is scanned, not built.
void ReadJSONRecord(JSONRecord& in, JobListStub& out);
void ReadJSONRecord(JSONRecord& in, AllocationListStub& out);
void ReadJSONRecord(JSONRecord& in, AllocationSummary& out);
void ReadJSON(JSONReader& in, Port& out);
void ReadJSON(JSONReader& in, NetworkResource& out);
void ReadJSON(JSONReader& in, PortMapping& out);
void ReadJSON(JSONReader& in, Allocation& out);
void ReadJSON(JSONReader& in, Node& out);
void ReadJSON(JSONReader& in, JobRegisterResponse& out);

// A job, keeping the whole document in Raw.
Result<Job> DecodeJob(const nlohmann::json& doc);

}  // namespace trevask::nomad

#include "common/nomad/types.hpp"

#include "common/core/json.hpp"

namespace trevask::nomad {
namespace {

using nlohmann::json;

void decode(const json& doc, Port& out) {
    ReadMember(doc, "Label", out.Label);
    ReadMember(doc, "Value", out.Value);
    ReadMember(doc, "To", out.To);
    ReadMember(doc, "HostNetwork", out.HostNetwork);
}

void decode(const json& doc, PortMapping& out) {
    ReadMember(doc, "Label", out.Label);
    ReadMember(doc, "Value", out.Value);
    ReadMember(doc, "To", out.To);
    ReadMember(doc, "HostIP", out.HostIP);
}

void decode(const json& doc, NetworkResource& out);

template <class T>
void list(const json& doc, const char* name, std::vector<T>& out) {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) {
        return;
    }
    if (!it->is_array()) {
        throw JSONDecodeError(
            fmt::format("member \"{}\" is {}, not a list", name, it->type_name()));
    }
    for (const json& element : *it) {
        decode(element, out.emplace_back());
    }
}

void decode(const json& doc, NetworkResource& out) {
    ReadMember(doc, "Mode", out.Mode);
    ReadMember(doc, "Device", out.Device);
    ReadMember(doc, "IP", out.IP);
    list(doc, "ReservedPorts", out.ReservedPorts);
    list(doc, "DynamicPorts", out.DynamicPorts);
}

template <class F>
Result<std::invoke_result_t<F>> guarded(std::string_view what, F&& fn) {
    return DecodeJSON(fmt::format("failed to decode Nomad {}", what), std::forward<F>(fn));
}

}  // namespace

Result<Job> DecodeJob(const json& doc) {
    return guarded("job", [&] {
        Job job;
        ReadMember(doc, "ID", job.ID);
        ReadMember(doc, "Name", job.Name);
        ReadMember(doc, "Namespace", job.Namespace);
        ReadMember(doc, "Type", job.Type);
        ReadMember(doc, "Status", job.Status);
        ReadMember(doc, "StatusDescription", job.StatusDescription);
        ReadMember(doc, "Stop", job.Stop);
        ReadMember(doc, "Version", job.Version);
        ReadMember(doc, "SubmitTime", job.SubmitTime);
        ReadMember(doc, "CreateIndex", job.CreateIndex);
        ReadMember(doc, "ModifyIndex", job.ModifyIndex);
        ReadMember(doc, "JobModifyIndex", job.JobModifyIndex);
        job.Raw = doc;
        return job;
    });
}

Result<JobListStub> DecodeJobListStub(const json& doc) {
    return guarded("job list", [&] {
        JobListStub stub;
        ReadMember(doc, "ID", stub.ID);
        ReadMember(doc, "ParentID", stub.ParentID);
        ReadMember(doc, "Name", stub.Name);
        ReadMember(doc, "Namespace", stub.Namespace);
        ReadMember(doc, "Type", stub.Type);
        ReadMember(doc, "Priority", stub.Priority);
        ReadMember(doc, "Stop", stub.Stop);
        ReadMember(doc, "Status", stub.Status);
        ReadMember(doc, "StatusDescription", stub.StatusDescription);
        ReadMember(doc, "CreateIndex", stub.CreateIndex);
        ReadMember(doc, "ModifyIndex", stub.ModifyIndex);
        ReadMember(doc, "JobModifyIndex", stub.JobModifyIndex);
        ReadMember(doc, "SubmitTime", stub.SubmitTime);
        return stub;
    });
}

Result<AllocationListStub> DecodeAllocationListStub(const json& doc) {
    return guarded("allocation list", [&] {
        AllocationListStub stub;
        ReadMember(doc, "ID", stub.ID);
        ReadMember(doc, "EvalID", stub.EvalID);
        ReadMember(doc, "Name", stub.Name);
        ReadMember(doc, "Namespace", stub.Namespace);
        ReadMember(doc, "NodeID", stub.NodeID);
        ReadMember(doc, "NodeName", stub.NodeName);
        ReadMember(doc, "JobID", stub.JobID);
        ReadMember(doc, "JobVersion", stub.JobVersion);
        ReadMember(doc, "TaskGroup", stub.TaskGroup);
        ReadMember(doc, "DesiredStatus", stub.DesiredStatus);
        ReadMember(doc, "ClientStatus", stub.ClientStatus);
        ReadMember(doc, "CreateIndex", stub.CreateIndex);
        ReadMember(doc, "ModifyIndex", stub.ModifyIndex);
        ReadMember(doc, "CreateTime", stub.CreateTime);
        ReadMember(doc, "ModifyTime", stub.ModifyTime);
        return stub;
    });
}

Result<Allocation> DecodeAllocation(const json& doc) {
    return guarded("allocation", [&] {
        Allocation alloc;
        ReadMember(doc, "ID", alloc.ID);
        ReadMember(doc, "Namespace", alloc.Namespace);
        ReadMember(doc, "EvalID", alloc.EvalID);
        ReadMember(doc, "Name", alloc.Name);
        ReadMember(doc, "NodeID", alloc.NodeID);
        ReadMember(doc, "NodeName", alloc.NodeName);
        ReadMember(doc, "JobID", alloc.JobID);
        ReadMember(doc, "TaskGroup", alloc.TaskGroup);
        ReadMember(doc, "DesiredStatus", alloc.DesiredStatus);
        ReadMember(doc, "ClientStatus", alloc.ClientStatus);
        ReadMember(doc, "CreateIndex", alloc.CreateIndex);
        ReadMember(doc, "ModifyIndex", alloc.ModifyIndex);
        ReadMember(doc, "CreateTime", alloc.CreateTime);
        ReadMember(doc, "ModifyTime", alloc.ModifyTime);
        if (auto it = doc.find("Resources"); it != doc.end() && !it->is_null()) {
            Resources& res = alloc.Resources.emplace();
            ReadMember(*it, "CPU", res.CPU);
            ReadMember(*it, "MemoryMB", res.MemoryMB);
            ReadMember(*it, "DiskMB", res.DiskMB);
            list(*it, "Networks", res.Networks);
        }
        if (auto it = doc.find("AllocatedResources"); it != doc.end() && !it->is_null()) {
            AllocatedResources& res = alloc.AllocatedResources.emplace();
            if (auto shared = it->find("Shared"); shared != it->end() && !shared->is_null()) {
                list(*shared, "Networks", res.Shared.Networks);
                list(*shared, "Ports", res.Shared.Ports);
            }
        }
        return alloc;
    });
}

Result<Node> DecodeNode(const json& doc) {
    return guarded("node", [&] {
        Node node;
        ReadMember(doc, "ID", node.ID);
        ReadMember(doc, "Name", node.Name);
        ReadMember(doc, "Datacenter", node.Datacenter);
        ReadMember(doc, "Status", node.Status);
        ReadMember(doc, "HTTPAddr", node.HTTPAddr);
        ReadMember(doc, "Attributes", node.Attributes);
        return node;
    });
}

Result<JobRegisterResponse> DecodeJobRegisterResponse(const json& doc) {
    return guarded("register response", [&] {
        JobRegisterResponse resp;
        ReadMember(doc, "EvalID", resp.EvalID);
        ReadMember(doc, "EvalCreateIndex", resp.EvalCreateIndex);
        ReadMember(doc, "JobModifyIndex", resp.JobModifyIndex);
        ReadMember(doc, "Warnings", resp.Warnings);
        ReadMember(doc, "Index", resp.Index);
        return resp;
    });
}

}  // namespace trevask::nomad

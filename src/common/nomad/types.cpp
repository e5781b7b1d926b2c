#include "common/nomad/types.hpp"

#include "common/core/json.hpp"

namespace trevask::nomad {
namespace {

using nlohmann::json;

constexpr auto field = [](const json& doc, const char* name, auto& out) {
    ReadMember(doc, name, out);
};

void decode(const json& doc, Port& out) {
    field(doc, "Label", out.Label);
    field(doc, "Value", out.Value);
    field(doc, "To", out.To);
    field(doc, "HostNetwork", out.HostNetwork);
}

void decode(const json& doc, PortMapping& out) {
    field(doc, "Label", out.Label);
    field(doc, "Value", out.Value);
    field(doc, "To", out.To);
    field(doc, "HostIP", out.HostIP);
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
    field(doc, "Mode", out.Mode);
    field(doc, "Device", out.Device);
    field(doc, "IP", out.IP);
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
        field(doc, "ID", job.ID);
        field(doc, "Name", job.Name);
        field(doc, "Namespace", job.Namespace);
        field(doc, "Type", job.Type);
        field(doc, "Status", job.Status);
        field(doc, "StatusDescription", job.StatusDescription);
        field(doc, "Stop", job.Stop);
        field(doc, "Version", job.Version);
        field(doc, "SubmitTime", job.SubmitTime);
        field(doc, "CreateIndex", job.CreateIndex);
        field(doc, "ModifyIndex", job.ModifyIndex);
        field(doc, "JobModifyIndex", job.JobModifyIndex);
        job.Raw = doc;
        return job;
    });
}

Result<JobListStub> DecodeJobListStub(const json& doc) {
    return guarded("job list", [&] {
        JobListStub stub;
        field(doc, "ID", stub.ID);
        field(doc, "ParentID", stub.ParentID);
        field(doc, "Name", stub.Name);
        field(doc, "Namespace", stub.Namespace);
        field(doc, "Type", stub.Type);
        field(doc, "Priority", stub.Priority);
        field(doc, "Stop", stub.Stop);
        field(doc, "Status", stub.Status);
        field(doc, "StatusDescription", stub.StatusDescription);
        field(doc, "CreateIndex", stub.CreateIndex);
        field(doc, "ModifyIndex", stub.ModifyIndex);
        field(doc, "JobModifyIndex", stub.JobModifyIndex);
        field(doc, "SubmitTime", stub.SubmitTime);
        return stub;
    });
}

Result<AllocationListStub> DecodeAllocationListStub(const json& doc) {
    return guarded("allocation list", [&] {
        AllocationListStub stub;
        field(doc, "ID", stub.ID);
        field(doc, "EvalID", stub.EvalID);
        field(doc, "Name", stub.Name);
        field(doc, "Namespace", stub.Namespace);
        field(doc, "NodeID", stub.NodeID);
        field(doc, "NodeName", stub.NodeName);
        field(doc, "JobID", stub.JobID);
        field(doc, "JobVersion", stub.JobVersion);
        field(doc, "TaskGroup", stub.TaskGroup);
        field(doc, "DesiredStatus", stub.DesiredStatus);
        field(doc, "ClientStatus", stub.ClientStatus);
        field(doc, "CreateIndex", stub.CreateIndex);
        field(doc, "ModifyIndex", stub.ModifyIndex);
        field(doc, "CreateTime", stub.CreateTime);
        field(doc, "ModifyTime", stub.ModifyTime);
        return stub;
    });
}

Result<Allocation> DecodeAllocation(const json& doc) {
    return guarded("allocation", [&] {
        Allocation alloc;
        field(doc, "ID", alloc.ID);
        field(doc, "Namespace", alloc.Namespace);
        field(doc, "EvalID", alloc.EvalID);
        field(doc, "Name", alloc.Name);
        field(doc, "NodeID", alloc.NodeID);
        field(doc, "NodeName", alloc.NodeName);
        field(doc, "JobID", alloc.JobID);
        field(doc, "TaskGroup", alloc.TaskGroup);
        field(doc, "DesiredStatus", alloc.DesiredStatus);
        field(doc, "ClientStatus", alloc.ClientStatus);
        field(doc, "CreateIndex", alloc.CreateIndex);
        field(doc, "ModifyIndex", alloc.ModifyIndex);
        field(doc, "CreateTime", alloc.CreateTime);
        field(doc, "ModifyTime", alloc.ModifyTime);
        if (auto it = doc.find("Resources"); it != doc.end() && !it->is_null()) {
            Resources& res = alloc.Resources.emplace();
            field(*it, "CPU", res.CPU);
            field(*it, "MemoryMB", res.MemoryMB);
            field(*it, "DiskMB", res.DiskMB);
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
        field(doc, "ID", node.ID);
        field(doc, "Name", node.Name);
        field(doc, "Datacenter", node.Datacenter);
        field(doc, "Status", node.Status);
        field(doc, "HTTPAddr", node.HTTPAddr);
        field(doc, "Attributes", node.Attributes);
        return node;
    });
}

Result<JobRegisterResponse> DecodeJobRegisterResponse(const json& doc) {
    return guarded("register response", [&] {
        JobRegisterResponse resp;
        field(doc, "EvalID", resp.EvalID);
        field(doc, "EvalCreateIndex", resp.EvalCreateIndex);
        field(doc, "JobModifyIndex", resp.JobModifyIndex);
        field(doc, "Warnings", resp.Warnings);
        field(doc, "Index", resp.Index);
        return resp;
    });
}

}  // namespace trevask::nomad

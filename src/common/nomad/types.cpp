/*
 * Copies the members of Nomad's JSON answers into plain structs, with one overload per type. The
 * ReadJSON overloads work on a parsed document and nest, so that reading a list of networks calls
 * the network reader for each element and the port reader below it. The ReadJSONRecord overloads
 * fill list entries from text that is being scanned. A failed read is noted in the reader, not
 * returned, so whoever started the reading has to check it; DecodeJob does so for itself.
 */
#include "common/nomad/types.hpp"

#include "common/core/json.hpp"

namespace trevask::nomad {

// A quoted name must match Nomad's spelling. A misspelt one is not reported: it counts as absent
// and leaves the field at zero.
void ReadJSON(JSONReader& in, Port& out) {
    in.Read("Label", out.Label)
        .Read("Value", out.Value)
        .Read("To", out.To)
        .Read("HostNetwork", out.HostNetwork);
}

// Reads HostIP where Port reads HostNetwork, so the two types cannot share a reader.
void ReadJSON(JSONReader& in, PortMapping& out) {
    in.Read("Label", out.Label)
        .Read("Value", out.Value)
        .Read("To", out.To)
        .Read("HostIP", out.HostIP);
}

// Both port lists are filled element by element through the Port overload.
void ReadJSON(JSONReader& in, NetworkResource& out) {
    in.Read("Mode", out.Mode)
        .Read("Device", out.Device)
        .Read("IP", out.IP)
        .Read("ReservedPorts", out.ReservedPorts)
        .Read("DynamicPorts", out.DynamicPorts);
}

// The fields own their text, so an entry can outlive the answer it was read from, as List needs.
void ReadJSONRecord(JSONRecord& in, JobListStub& out) {
    in.Read("ID", out.ID)
        .Read("ParentID", out.ParentID)
        .Read("Name", out.Name)
        .Read("Namespace", out.Namespace)
        .Read("Type", out.Type)
        .Read("Priority", out.Priority)
        .Read("Stop", out.Stop)
        .Read("Status", out.Status)
        .Read("StatusDescription", out.StatusDescription)
        .Read("CreateIndex", out.CreateIndex)
        .Read("ModifyIndex", out.ModifyIndex)
        .Read("JobModifyIndex", out.JobModifyIndex)
        .Read("SubmitTime", out.SubmitTime)
        .Read("Meta", out.Meta);
}

// Each member read here adds work for every entry of a list; members not named are left undecoded.
void ReadJSONRecord(JSONRecord& in, AllocationListStub& out) {
    in.Read("ID", out.ID)
        .Read("EvalID", out.EvalID)
        .Read("Name", out.Name)
        .Read("Namespace", out.Namespace)
        .Read("NodeID", out.NodeID)
        .Read("NodeName", out.NodeName)
        .Read("JobID", out.JobID)
        .Read("JobVersion", out.JobVersion)
        .Read("TaskGroup", out.TaskGroup)
        .Read("DesiredStatus", out.DesiredStatus)
        .Read("ClientStatus", out.ClientStatus)
        .Read("ClientDescription", out.ClientDescription)
        .Read("CreateIndex", out.CreateIndex)
        .Read("ModifyIndex", out.ModifyIndex)
        .Read("CreateTime", out.CreateTime)
        .Read("ModifyTime", out.ModifyTime);
}

// Copying a summary copies only the two views, not their text. A consumer that keeps one beyond
// its page must make strings of JobID and ClientStatus.
void ReadJSONRecord(JSONRecord& in, AllocationSummary& out) {
    in.Read("JobID", out.JobID)
        .Read("ClientStatus", out.ClientStatus)
        .Read("CreateIndex", out.CreateIndex)
        .Read("CreateTime", out.CreateTime)
        .Read("ModifyTime", out.ModifyTime);
}

void ReadJSON(JSONReader& in, Allocation& out) {
    in.Read("ID", out.ID)
        .Read("Namespace", out.Namespace)
        .Read("EvalID", out.EvalID)
        .Read("Name", out.Name)
        .Read("NodeID", out.NodeID)
        .Read("NodeName", out.NodeName)
        .Read("JobID", out.JobID)
        .Read("TaskGroup", out.TaskGroup)
        .Read("DesiredStatus", out.DesiredStatus)
        .Read("ClientStatus", out.ClientStatus)
        .Read("CreateIndex", out.CreateIndex)
        .Read("ModifyIndex", out.ModifyIndex)
        .Read("CreateTime", out.CreateTime)
        .Read("ModifyTime", out.ModifyTime);
    in.Object("Resources", [&](JSONReader& res) {
        // The optional is filled inside the callback, so an absent or null member leaves it empty.
        // That tells "not sent" apart from "sent with zeros".
        Resources& r = out.Resources.emplace();
        res.Read("CPU", r.CPU)
            .Read("MemoryMB", r.MemoryMB)
            .Read("DiskMB", r.DiskMB)
            .Read("Networks", r.Networks);
    });
    // Independent of Resources: an allocation may have either, both or neither, so each optional
    // must be tested before use.
    in.Object("AllocatedResources", [&](JSONReader& res) {
        AllocatedResources& r = out.AllocatedResources.emplace();
        // Without a Shared member the optional is still set, holding two empty lists.
        res.Object("Shared", [&](JSONReader& shared) {
            shared.Read("Networks", r.Shared.Networks).Read("Ports", r.Shared.Ports);
        });
    });
}

void ReadJSON(JSONReader& in, Node& out) {
    in.Read("ID", out.ID)
        .Read("Name", out.Name)
        .Read("Datacenter", out.Datacenter)
        .Read("Status", out.Status)
        .Read("HTTPAddr", out.HTTPAddr)
        .Read("Attributes", out.Attributes);
}

// Warnings is plain data: a registration that comes with warnings still reads as a success.
void ReadJSON(JSONReader& in, JobRegisterResponse& out) {
    in.Read("EvalID", out.EvalID)
        .Read("EvalCreateIndex", out.EvalCreateIndex)
        .Read("JobModifyIndex", out.JobModifyIndex)
        .Read("Warnings", out.Warnings)
        .Read("Index", out.Index);
}

// Serves both the parse call and the read call, whose answers are the same kind of job document.
Result<Job> DecodeJob(const nlohmann::json& doc) {
    Job job;
    JSONReader in(doc);
    in.Read("ID", job.ID)
        .Read("Name", job.Name)
        .Read("Namespace", job.Namespace)
        .Read("Type", job.Type)
        .Read("Status", job.Status)
        .Read("StatusDescription", job.StatusDescription)
        .Read("Stop", job.Stop)
        .Read("Version", job.Version)
        .Read("SubmitTime", job.SubmitTime)
        .Read("CreateIndex", job.CreateIndex)
        .Read("ModifyIndex", job.ModifyIndex)
        .Read("JobModifyIndex", job.JobModifyIndex);
    // The copy also keeps the members that have no field in Job. Register depends on them, since
    // it sends Raw and nothing else.
    job.Raw = doc;
    // The reads above are not checked one by one; Finish returns the job only if none of them
    // failed, and the error otherwise.
    return in.Finish("failed to decode Nomad job", std::move(job));
}

}  // namespace trevask::nomad

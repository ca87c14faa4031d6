// What a task's export start hands out: documents of files, each either inline ("source" "content") or to be
// downloaded from this simulator ("source" "url", "url" "/exports/<task>/<n>"), placed in nested folders.
//
// Without a project template every export has one document with
//   <stem>/<stem>.json            inline: a JSON summary of the upload (task id, file name, size, SHA-256, tags)
//   <stem>/original/<file name>   download: the uploaded bytes (left out when the upload exceeded the keep limit)
// where <stem> is the uploaded file's name without its extension.
//
// A project's "export" template has the same shape as the answer; in its strings the placeholders {task_id},
// {task_id_long}, {project_id}, {file_name}, {stem}, {size} and {sha256} are replaced. A file whose "source" is
// not "content" and whose "url" is empty is served by the simulator: its template "content" is what the
// download returns ("{original}" standing for the uploaded bytes), and the answer carries the generated "url"
// and an empty "content". A non-empty template "url" is handed out as it stands.
//
// Tasks with the outcome BrokenExport get every simulator-served file answered with 404.
#pragma once

#include "task_store.h"

namespace nolvo::cloudsim {

ExportPlan BuildExport(const TaskSnapshot& task);

// The path under which the simulator serves file `index` of a task's export.
std::string ExportFilePath(const SimId& taskId, std::size_t index);

}  // namespace nolvo::cloudsim

// The tasks endpoints of the cloud service: uploading a file as a new task, listing tasks, and driving the
// export of finished tasks. One TasksClient (inside the ApiClient) is shared by all trigger agents, exporter
// agents and the task status monitor; it holds no mutable state and any thread may call it. Every call takes
// the caller's cancellation context: cancelling it aborts the transfer and any pause between attempts.
// Every call goes through the full pipeline (token, retries on transport errors, 408 and 5xx, typed errors):
// an unsuccessful answer comes back as an error that is, or wraps, net::BasicErrorResponse (the service's own
// "message"), net::DetailedErrorResponse or net::UnknownResponseError — test with As<net::BasicErrorResponse>.
// Nothing is logged here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/entity_id.h"
#include "client/task_list_reader.h"
#include "domain/records.h"
#include "ioutils/byte_stream.h"
#include "net/http.h"
#include "util/time.h"

namespace nolvo::client {

using domain::Task;
using domain::UploadFileInfo;

// The start of an export was answered with a body that is not the expected JSON: the service took the start.
inline const Error ErrUnreadableExportAnswer = Error::Sentinel("could not parse task export response");

class TasksClient {
 public:
  // `requestSender` is the full API pipeline (NewApiClient builds it); `baseUrl` is used unchanged;
  // `workflowVersion` 0 means that none is sent.
  TasksClient(std::string baseUrl, std::shared_ptr<net::HttpDoer> requestSender, int workflowVersion)
      : baseUrl_(std::move(baseUrl)), requestSender_(std::move(requestSender)), workflowVersion_(workflowVersion) {}

  // POST <base>/tasks?project_id=<projectId>[&workflow_version=<n>] with the file's bytes as they are (no
  // multipart, no Content-Type, chunked) and the "X-Nolvo-Tags" header. Takes ownership of `content`
  // (for example ioutils::FileStream::Open(path)): it is streamed, started over for each repeated attempt, and
  // closed when the call returns. `projectId` is the project's short id text. A body that fails to read (a file
  // that changed while it was sent: ioutils::ErrFileChanged) ends the request before its body is complete, so
  // the service makes no task of it, and the call fails with that error.
  // Errors: "could not parse Create Task response", the identifier error of a bad "id", pipeline errors.
  Result<Task> Create(const Context& ctx, std::shared_ptr<ioutils::ByteStream> content, const UploadFileInfo& info,
                      std::string_view projectId) const;

  // GET <base>/tasks: the tasks visible to the client that `wanted` keeps (all when it is empty), in the
  // service's order. The answer is read as it arrives; the tasks not kept cost no memory.
  // Errors: "could not parse List Tasks response", the identifier error of the first bad "id" (of any task, kept
  // or not), pipeline errors.
  Result<std::vector<Task>> List(const Context& ctx, const TaskWanted& wanted = {}) const;

  // GET <base>/tasks?state=pending:start_client_action&client_action=export: the tasks waiting for export, as
  // List keeps them.
  Result<std::vector<Task>> ListForExport(const Context& ctx, const TaskWanted& wanted = {}) const;

  // PUT <base>/tasks/<id>/start_client_action?action=export: what to write for the task. The export's start and
  // its reports are sent once each, never repeated by the pipeline: the service acts on each once, and the export
  // runner, which counts what it sent, repeats them itself.
  // Errors: ErrUnreadableExportAnswer, pipeline errors.
  Result<domain::TaskExportSpec> StartExport(const Context& ctx, const domain::EntityId& taskId) const;

  // PUT <base>/tasks/<id>/complete_client_action?action=export. Any answer that passes the pipeline is success.
  Status CompleteExport(const Context& ctx, const domain::EntityId& taskId) const;

  // PUT <base>/tasks/<id>/fail_client_action?action=export with
  // {"message": "File system export failed with error: <cause text>"}.
  Status FailExport(const Context& ctx, const domain::EntityId& taskId, const Error& cause) const;

  // GET <base>/<path> (one leading "/" of `path` is dropped): the whole answer body as bytes.
  Result<std::string> GetFileContent(const Context& ctx, std::string_view path) const;
  // The same download streamed into `sink` (for example a temporary file), never held in memory whole.
  Status DownloadFileContent(const Context& ctx, std::string_view path, std::shared_ptr<ioutils::ByteSink> sink) const;

 private:
  Result<std::vector<Task>> listAll(const Context& ctx, std::string_view query, const TaskWanted& wanted) const;
  Status sendExportAction(const Context& ctx, const domain::EntityId& taskId, std::string_view action,
                          std::optional<std::string> body) const;

  std::string baseUrl_;
  std::shared_ptr<net::HttpDoer> requestSender_;
  int workflowVersion_;
};

}  // namespace nolvo::client

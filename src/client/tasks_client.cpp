#include "client/tasks_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/request_builder.h"
#include "client/tags_header.h"
#include "net/json_members.h"

namespace nolvo::client {

namespace {

using Json = nlohmann::json;

// Stops at the first member that cannot be read and may leave `t` partly filled, so callers drop
// `t` on false.
bool ReadWireTask(const Json& j, WireTask& t) {
  return net::IsRecord(j) && net::ReadStringMember(j, "id", t.id) &&
         net::ReadStringMember(j, "file_collection_id", t.fileCollectionId) &&
         net::ReadStringMember(j, "project_id", t.projectId) && net::ReadStringMember(j, "created_at", t.createdAt) &&
         net::ReadStringMember(j, "state", t.state) && net::ReadStringMember(j, "client_action", t.clientAction);
}

// Malformed text gives a discarded value instead of an exception. Callers must test is_discarded()
// before they read the result.
Json ParseJson(const std::string& body) { return Json::parse(body, nullptr, /*allow_exceptions=*/false); }

// All or nothing: one unreadable file entry rejects its document, and with it the whole
// specification, so an export never starts from part of the list.
std::optional<domain::TaskExportSpec> ParseExportSpec(const std::string& body) {
  const Json json = ParseJson(body);
  if (json.is_discarded() || !net::IsRecord(json)) return std::nullopt;
  std::vector<domain::DocumentExportSpec> documents;
  const bool read = net::ReadArrayMember(json, "documents", [&](const Json& d) {
    // Collected locally for each document, so the files of one document cannot run into the next.
    std::vector<domain::FileExportSpec> files;
    const bool filesRead =
        net::IsRecord(d) && net::ReadArrayMember(d, "files", [&](const Json& f) {
          domain::FileExportSpec file;
          if (!net::IsRecord(f) || !net::ReadStringMember(f, "folder", file.Folder) ||
              !net::ReadStringMember(f, "filename", file.FileName) ||
              !net::ReadStringMember(f, "source", file.Source) || !net::ReadStringMember(f, "content", file.Content) ||
              !net::ReadStringMember(f, "url", file.URL)) {
            return false;
          }
          files.push_back(std::move(file));
          return true;
        });
    if (!filesRead) return false;
    domain::DocumentExportSpec document;
    // Without files, Files keeps its default, but the document is still added below, so the
    // document count matches the answer.
    if (!files.empty()) document.Files = std::move(files);
    documents.push_back(std::move(document));
    return true;
  });
  if (!read) return std::nullopt;
  domain::TaskExportSpec spec;
  if (!documents.empty()) spec.Documents = std::move(documents);
  return spec;
}

}  // namespace

Result<Task> TasksClient::Create(const Context& ctx, std::shared_ptr<ioutils::ByteStream> content,
                                 const UploadFileInfo& info, std::string_view projectId) const {
  std::string url = fmt::format("{}/tasks?project_id={}", baseUrl_, projectId);
  // project_id has already opened the query, so this part starts with "&": version 3 and project
  // ab give "/tasks?project_id=ab&workflow_version=3".
  if (workflowVersion_ != 0) url += fmt::format("&workflow_version={}", workflowVersion_);
  const std::string tags = createTagsHeader(FileTags(info.Path, info.Name, info.Created, info.Modified));

  // The stream is handed to the request here; `content` must not be used after this statement.
  auto body = ReadAnswerBody(RequestBuilder(ctx, "POST", std::move(url))
                                 .withStreamBody(std::move(content))
                                 .withHeaders({{"X-Nolvo-Tags", tags}})
                                 .issue(*requestSender_));
  if (!body) return Fail(body.error());
  WireTask wire;
  const Json json = ParseJson(*body);
  if (json.is_discarded() || !ReadWireTask(json, wire)) return Fail("could not parse Create Task response");
  return ToTask(wire);
}

Result<std::vector<Task>> TasksClient::List(const Context& ctx, const TaskWanted& wanted) const {
  return listAll(ctx, "", wanted);
}

Result<std::vector<Task>> TasksClient::ListForExport(const Context& ctx, const TaskWanted& wanted) const {
  return listAll(ctx, "?state=pending:start_client_action&client_action=export", wanted);
}

Result<std::vector<Task>> TasksClient::listAll(const Context& ctx, std::string_view query,
                                               const TaskWanted& wanted) const {
  // The list holds every task of the account, finished ones too: it is read as it arrives and only the tasks
  // asked about are kept.
  auto reader = std::make_shared<TaskListReader>(wanted, Error("could not parse List Tasks response"));
  auto answer = ReadAnswerBody(RequestBuilder(ctx, "GET", fmt::format("{}/tasks{}", baseUrl_, query))
                                   .withHeaders({{"Content-Type", "application/json"}})
                                   .withAnswerReader(reader)
                                   .issue(*requestSender_));
  if (!answer) return Fail(answer.error());
  return reader->Finish();
}

Result<domain::TaskExportSpec> TasksClient::StartExport(const Context& ctx, const domain::EntityId& taskId) const {
  auto body = ReadAnswerBody(
      RequestBuilder(ctx, "PUT",
                     fmt::format("{}/tasks/{}/start_client_action?action=export", baseUrl_, taskId.String()))
          .withHeaders({{"Content-Type", "application/json"}})
          .sentOnce()
          .issue(*requestSender_));
  if (!body) return Fail(body.error());
  auto spec = ParseExportSpec(*body);
  if (!spec) return Fail(ErrUnreadableExportAnswer);
  return *spec;
}

Status TasksClient::CompleteExport(const Context& ctx, const domain::EntityId& taskId) const {
  return sendExportAction(ctx, taskId, "complete_client_action", std::nullopt);
}

Status TasksClient::FailExport(const Context& ctx, const domain::EntityId& taskId, const Error& cause) const {
  // The cause can contain bytes that are not valid UTF-8, for example from a file name. By default
  // dump() throws on those; the replace handler substitutes them, so the failure can still be
  // reported. The -1 keeps the JSON on one line.
  Json message = {{"message", "File system export failed with error: " + cause.Text()}};
  return sendExportAction(ctx, taskId, "fail_client_action",
                          message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

Status TasksClient::sendExportAction(const Context& ctx, const domain::EntityId& taskId, std::string_view action,
                                     std::optional<std::string> body) const {
  RequestBuilder builder(ctx, "PUT", fmt::format("{}/tasks/{}/{}?action=export", baseUrl_, taskId.String(), action));
  if (body) builder.withBody(std::move(*body));
  auto answer =
      ReadAnswerBody(builder.withHeaders({{"Content-Type", "application/json"}}).sentOnce().issue(*requestSender_));
  if (!answer) return Fail(answer.error());
  return Ok();
}

Result<std::string> TasksClient::GetFileContent(const Context& ctx, std::string_view path) const {
  // The format below adds the separator itself, so "/a/b.pdf" and "a/b.pdf" give the same address.
  // Only one slash is removed, and only from this local view.
  if (path.starts_with('/')) path.remove_prefix(1);
  return ReadAnswerBody(RequestBuilder(ctx, "GET", fmt::format("{}/{}", baseUrl_, path))
                            .withHeaders({{"Content-Type", "application/pdf"}})
                            .issue(*requestSender_));
}

Status TasksClient::DownloadFileContent(const Context& ctx, std::string_view path,
                                        std::shared_ptr<ioutils::ByteSink> sink) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  // The bytes go to the sink, so the returned text is not passed on. Only the error is looked at.
  auto answer = ReadAnswerBody(RequestBuilder(ctx, "GET", fmt::format("{}/{}", baseUrl_, path))
                                   .withHeaders({{"Content-Type", "application/pdf"}})
                                   .withResponseSink(std::move(sink))
                                   .issue(*requestSender_));
  if (!answer) return Fail(answer.error());
  return Ok();
}

}  // namespace nolvo::client

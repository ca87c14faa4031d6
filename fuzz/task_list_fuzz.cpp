// The task list reader, fed the answer in pieces as it arrives, against the reading of the whole body that it
// replaced (nlohmann's document, members read as a strict decoder does): the same tasks, or the same error.
// A difference aborts.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/task_list_reader.h"
#include "net/json_members.h"

namespace {

using namespace nolvo;
using Json = nlohmann::json;

constexpr const char* kUnreadable = "could not parse List Tasks response";

bool ReadWireTask(const Json& j, client::WireTask& t) {
  return net::IsRecord(j) && net::ReadStringMember(j, "id", t.id) &&
         net::ReadStringMember(j, "file_collection_id", t.fileCollectionId) &&
         net::ReadStringMember(j, "project_id", t.projectId) && net::ReadStringMember(j, "created_at", t.createdAt) &&
         net::ReadStringMember(j, "state", t.state) && net::ReadStringMember(j, "client_action", t.clientAction);
}

// The whole body, read as before: what the tasks are, or the error's text.
std::string WholeBody(std::string_view body) {
  const Json json = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  std::vector<client::WireTask> wire;
  const bool read =
      !json.is_discarded() && net::IsRecord(json) && net::ReadArrayMember(json, "tasks", [&](const Json& t) {
        client::WireTask task;
        if (!ReadWireTask(t, task)) return false;
        wire.push_back(std::move(task));
        return true;
      });
  if (!read) return kUnreadable;
  std::string out;
  for (const client::WireTask& t : wire) {
    auto task = client::ToTask(t);
    if (!task) return task.error().Text();
    out += task->ID.String() + "|" + task->CollectionID + "|" + task->ProjectID + "|" + task->State + "|" +
           task->ClientAction + "\n";
  }
  return out;
}

std::string Streamed(std::string_view body, std::size_t step) {
  client::TaskListReader reader({}, Error(kUnreadable));
  for (std::size_t at = 0; at < body.size(); at += step) {
    if (!reader.Write(body.substr(at, step))) std::abort();  // the reader never refuses bytes
  }
  auto tasks = reader.Finish();
  if (!tasks) return tasks.error().Text();
  std::string out;
  for (const domain::Task& task : *tasks) {
    out += task.ID.String() + "|" + task.CollectionID + "|" + task.ProjectID + "|" + task.State + "|" +
           task.ClientAction + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 32;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (Streamed(body, step) != WholeBody(body)) std::abort();
  return 0;
}

/*
 * Answers a simulated cloud's HTTP API: tokens, code redemption, project and task lists, uploads
 * that become tasks, export actions and file downloads. Register ties paths to methods, which work
 * on the shared SimServices and write either a result or a status with a message. Most routes are
 * wrapped by the gate's Guard, while creating a task goes through the gate step by step because
 * its body arrives in pieces. There BodyThrottle paces the reading and UploadSink digests the
 * pieces, and the result travels in an UploadInfo to the task store. Helpers that check a request
 * write the error reply themselves, so a handler just returns when they fail.
 */
#include "api_routes.h"

#include <charconv>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "endpoints.h"
#include "export_builder.h"
#include "http_util.h"
#include "sha256_digest.h"
#include "sim_http_server.h"

namespace nolvo::cloudsim {
namespace {

using nlohmann::json;

// Digests an upload as it streams in and keeps its first bytes.
class UploadSink {
 public:
  explicit UploadSink(std::size_t keepLimit) : keepLimit_(keepLimit) {}

  void Add(const char* data, std::size_t length) {
    digest_.Update({data, length});
    size_ += length;
    // Tops the kept bytes up to the limit exactly, cutting the last piece if need be. With a limit
    // of 10 and pieces of 6 and 8 bytes, it keeps 6 and then 4, while size_ goes on to 14. As
    // kept_ cannot grow past the limit, the subtraction cannot wrap around.
    if (kept_.size() < keepLimit_) kept_.append(data, std::min(length, keepLimit_ - kept_.size()));
  }

  // Call once, after the last Add: it finishes the digest and moves the kept bytes out of the
  // sink.
  void FillIn(UploadInfo& upload) {
    upload.size = size_;
    upload.sha256 = digest_.FinishHex();
    // Must come before the move below, which empties kept_. An upload of exactly the limit still
    // counts as complete, and so does an empty one.
    upload.contentComplete = kept_.size() == size_;
    upload.keptBytes = std::make_shared<const std::string>(std::move(kept_));
  }

 private:
  const std::size_t keepLimit_;
  Sha256Digest digest_;
  std::uint64_t size_ = 0;
  std::string kept_;
};

// Returns the first match in header order. A missing tag and a tag with an empty value look the
// same to the caller.
std::string LookUpTag(const UploadInfo& upload, std::string_view key) {
  for (const auto& [k, v] : upload.tags) {
    if (k == key) return v;
  }
  return {};
}

// The task id in a request path, in either form; answers 400 when it is none.
std::optional<SimId> TaskIdFromPath(const httplib::Request& req, httplib::Response& res) {
  const std::string text = req.matches[1];
  auto id = ParseSimId(text);
  if (!id) SendMessage(res, 400, fmt::format("Invalid task id '{}'", text));
  return id;
}

// Like TaskIdFromPath, leaves a finished 400 reply when it returns false. Callers test the id
// first and stop there, so that the message about a bad id is not overwritten by one about the
// action.
bool ExportActionRequested(const httplib::Request& req, httplib::Response& res) {
  const std::string action = req.get_param_value("action");
  if (action == "export") return true;
  SendMessage(res, 400, action.empty() ? std::string("Missing client action")
                                       : fmt::format("Unsupported client action '{}'", action));
  return false;
}

// Turns the outcome of completing or failing an export into a reply: the task as it now stands, or
// the status and message the task store gave.
void AnswerTaskAction(httplib::Response& res, const std::expected<TaskSnapshot, TaskActionError>& result,
                      IdForm form) {
  if (!result) {
    SendMessage(res, result.error().status, result.error().message);
    return;
  }
  SendJson(res, 200, TaskWireJson(*result, form));
}

// Reads a body no faster than its rate, as over a slow link: after each piece the reader waits until the bytes
// read so far are due. The client's sending slows down with it once the socket's buffers are full. A wait ends
// early when the client hangs up or the server stops, and the body is then given up.
class BodyThrottle {
 public:
  // The clock starts here, so create the throttle right before the body is read. A rate of zero or
  // less switches it off.
  explicit BodyThrottle(std::int64_t bytesPerSecond)
      : bytesPerSecond_(bytesPerSecond), start_(std::chrono::steady_clock::now()) {}
  bool On() const { return bytesPerSecond_ > 0; }
  // Whether to go on reading after `length` more bytes.
  bool Pass(std::size_t length) {
    if (!On()) return true;
    read_ += static_cast<std::int64_t>(length);
    // The due time comes from the running total and not from this piece alone, so rounding does
    // not add up and a client that was slow by itself is not held back again. At 2000 bytes per
    // second, 500 bytes are due 250 ms after the start, and 1500 bytes 750 ms after it.
    const auto due = start_ + std::chrono::milliseconds(read_ * 1000 / bytesPerSecond_);
    // Rounds up, so that the pause does not end a fraction of a millisecond before the bytes are
    // due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    if (wait.count() <= 0) return true;
    return SimHttpServer::PauseCurrentRequest(wait) == SimHttpServer::PauseEnd::Elapsed;
  }

 private:
  std::int64_t bytesPerSecond_;
  std::chrono::steady_clock::time_point start_;
  std::int64_t read_ = 0;
};

}  // namespace

// The task and collection ids are written in the requested form, but the project goes out as its
// plain key whatever the form.
json TaskWireJson(const TaskSnapshot& task, IdForm form) {
  return {{"id", FormatSimId(task.id, form)},
          {"file_collection_id", FormatSimId(task.collectionId, form)},
          {"project_id", task.project.key},
          {"created_at", task.createdAt},
          {"state", task.state},
          {"client_action", task.clientAction}};
}

ApiRoutes::ApiRoutes(SimServices& services, std::function<std::string()> baseUrl)
    : services_(services), gate_(services), baseUrl_(std::move(baseUrl)) {}

void ApiRoutes::Register(httplib::Server& server) {
  // The handlers hold a bare pointer to this object, so it must outlive the server they are
  // registered with.
  auto bind = [this](auto method) {
    return [this, method](const httplib::Request& req, httplib::Response& res) { (this->*method)(req, res); };
  };
  // The two routes that hand out credentials pass false to Guard, and the guarded routes after
  // them pass true.
  server.Post("/oauth/token", gate_.Guard(endpoint::kToken, false, bind(&ApiRoutes::IssueToken)));
  server.Post("/clients/security_codes/redeem", gate_.Guard(endpoint::kRedeem, false, bind(&ApiRoutes::RedeemCode)));
  server.Get("/projects", gate_.Guard(endpoint::kProjects, true, bind(&ApiRoutes::ListProjects)));
  server.Get("/tasks", gate_.Guard(endpoint::kListTasks, true, bind(&ApiRoutes::ListTasks)));
  // Takes a content reader, which the handlers made by bind have no room for. It therefore gets no
  // Guard, and CreateTask must make the gate's calls itself.
  server.Post("/tasks", [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) { CreateTask(req, res, reader); });
  server.Put(R"(/tasks/([^/]+)/start_client_action)",
             gate_.Guard(endpoint::kStartExport, true, bind(&ApiRoutes::StartExport)));
  server.Put(R"(/tasks/([^/]+)/complete_client_action)",
             gate_.Guard(endpoint::kCompleteExport, true, bind(&ApiRoutes::CompleteExport)));
  server.Put(R"(/tasks/([^/]+)/fail_client_action)",
             gate_.Guard(endpoint::kFailExport, true, bind(&ApiRoutes::FailExport)));
  // The second group admits digits alone, so DownloadFile gets no sign or letters in its index.
  server.Get(R"(/exports/([^/]+)/(\d+))", gate_.Guard(endpoint::kFiles, true, bind(&ApiRoutes::DownloadFile)));
}

void ApiRoutes::IssueToken(const httplib::Request& req, httplib::Response& res) {
  std::string grantType, clientId, clientSecret;
  // When a key is repeated, its last value wins.
  for (const auto& [key, value] : ParseFormEncoded(req.body)) {
    if (key == "grant_type") grantType = value;
    if (key == "client_id") clientId = value;
    if (key == "client_secret") clientSecret = value;
  }
  const std::string authorization = req.get_header_value("Authorization");
  // The header is a fallback, read when the form names no client. The pair is split at the first
  // colon and unescaped afterwards: "a%3Ab:c" gives the id "a:b" and the secret "c", whereas
  // unescaping first would split it in the wrong place.
  if (clientId.empty() && authorization.starts_with("Basic ")) {
    const std::string pair = Base64Decode(std::string_view(authorization).substr(6));
    const auto colon = pair.find(':');
    if (colon != std::string::npos) {
      clientId = QueryUnescape(pair.substr(0, colon));
      clientSecret = QueryUnescape(pair.substr(colon + 1));
    }
  }
  // Checked ahead of the credentials, so a wrong grant type gets 400 even when the client is
  // unknown too.
  if (grantType != "client_credentials") {
    SendJson(res, 400,
             {{"error", "unsupported_grant_type"},
              {"message", grantType.empty() ? std::string("Missing grant_type")
                                            : fmt::format("Unsupported grant type '{}'", grantType)}});
    return;
  }
  auto token = services_.tokens.Issue(clientId, clientSecret);
  if (!token) {
    res.set_header("WWW-Authenticate", "Basic");
    SendJson(res, 401, {{"error", "invalid_client"}, {"message", token.error()}});
    return;
  }
  // Keeps caches from storing the access token.
  res.set_header("Cache-Control", "no-store");
  SendJson(res, 200,
           {{"access_token", token->accessToken}, {"token_type", "Bearer"}, {"expires_in", token->expiresInSeconds}});
}

// A configured URL comes first, then one built from the host the client used, and the server's own
// base URL when there is no Host header.
std::string ApiRoutes::ApiUrlFor(const httplib::Request& req) const {
  if (!services_.options.apiUrl.empty()) return services_.options.apiUrl;
  std::string host = req.get_header_value("Host");
  if (host.empty()) return baseUrl_();
  if (const auto admin = host.find("admin."); admin != std::string::npos) host.replace(admin, 6, "api.");
  return "http://" + host;
}

void ApiRoutes::RedeemCode(const httplib::Request& req, httplib::Response& res) {
  // With exceptions turned off, bad JSON gives a discarded value, which the next line tests.
  const json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    SendMessage(res, 400, "The request body must be a JSON object");
    return;
  }
  const auto code = body.find("code");
  if (code == body.end() || !code->is_string() || code->get<std::string>().empty()) {
    SendMessage(res, 400, "Missing key retrieval code");
    return;
  }
  // Reached after the body has passed its checks, so a malformed request does not touch any code.
  switch (services_.codes.Redeem(code->get<std::string>())) {
    case RedeemResult::Unknown:
      SendMessage(res, 404, "Invalid key retrieval code");
      return;
    case RedeemResult::AlreadyUsed:
      SendMessage(res, 410, "This key retrieval code has already been used");
      return;
    case RedeemResult::Redeemed:
      break;
  }
  // Whichever code was redeemed, the reply carries the one client id and secret from the options.
  SendJson(res, 200,
           {{"client_id", services_.options.clientId},
            {"client_secret", services_.options.clientSecret},
            {"url", ApiUrlFor(req)}});
}

void ApiRoutes::ListProjects(const httplib::Request&, httplib::Response& res) {
  SendJson(res, 200, services_.catalog.Get()->ToWire(services_.options.idForm));
}

void ApiRoutes::CreateTask(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  // The gate's steps have an order here: Enter before the body, ApplyFault and Authorised after
  // it, and Conclude last.
  const Admission admission = gate_.Enter(endpoint::kCreateTask, req);
  // These two cases end before the body is read, as no usable connection has to be left behind.
  if (admission.abandoned || admission.fault.drop) {
    gate_.ApplyFault(endpoint::kCreateTask, admission, req, res);
    return;
  }
  // The body is read whatever the answer, so that a kept-alive connection stays usable.
  UploadSink sink(services_.options.keepBytesLimit);
  BodyThrottle throttle(admission.fault.bodyBytesPerSecond);
  if (throttle.On()) services_.stats.CountFault(endpoint::kCreateTask, "throttle");
  // The reader gives false when the callback does, so a pause cut short by the throttle ends up in
  // the same branch as a broken upload.
  const bool whole = reader([&](const char* data, std::size_t length) {
    sink.Add(data, length);
    return throttle.Pass(length);
  });
  if (!whole) {
    // The client went away in the middle of its upload: there is no file to make a task of, nor anyone to answer.
    SimHttpServer::DropCurrentConnection();
    res.status = 400;
    res.set_header("Connection", "close");
    return;
  }
  // True means the fault has already settled this request, so neither the authorisation check nor
  // Conclude follows.
  if (gate_.ApplyFault(endpoint::kCreateTask, admission, req, res)) return;
  // An unauthorised client learns of it after its whole body has been read. Conclude below runs
  // either way.
  if (gate_.Authorised(req, res)) {
    UploadInfo upload;
    sink.FillIn(upload);
    createTaskFrom(req, res, std::move(upload));
  }
  gate_.Conclude(endpoint::kCreateTask, admission, req, res);
}

// Checks go from the project to the version to the file name, and the first failure decides the
// reply. A task is created after all of them have passed.
void ApiRoutes::createTaskFrom(const httplib::Request& req, httplib::Response& res, UploadInfo upload) {
  const std::string projectId = req.get_param_value("project_id");
  if (projectId.empty()) {
    SendMessage(res, 400, "Missing project_id");
    return;
  }
  const auto project = services_.catalog.Get()->Find(projectId);
  if (!project) {
    SendMessage(res, 404, fmt::format("Project '{}' not found", projectId));
    return;
  }

  if (req.has_param("workflow_version")) {
    const std::string text = req.get_param_value("workflow_version");
    int version = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), version);
    // from_chars stops at the first character that does not fit, so the end pointer has to be
    // compared too: "3x" parses as 3 but leaves the x. Empty text and numbers too large for an int
    // set the error, and "0" and "-2" fail the last test.
    if (error != std::errc() || end != text.data() + text.size() || version <= 0) {
      SendMessage(res, 400, fmt::format("Invalid workflow_version '{}'", text));
      return;
    }
    upload.workflowVersion = version;
  }
  // The library percent-decodes header values; the raw text shows what the client really escaped.
  upload.tagsHeader = req.has_header(std::string(kRawTagsHeader).c_str())
                          ? req.get_header_value(std::string(kRawTagsHeader).c_str())
                          : req.get_header_value("X-Nolvo-Tags");
  upload.tags = ParseFormEncoded(upload.tagsHeader);
  // The tag task_name takes precedence over file_name. With neither, the name stays empty and is
  // still passed to OutcomeForFile.
  upload.fileName = LookUpTag(upload, "task_name");
  if (upload.fileName.empty()) upload.fileName = LookUpTag(upload, "file_name");
  upload.chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
  upload.contentType = req.get_header_value("Content-Type");
  upload.userAgent = req.get_header_value("User-Agent");

  // The file name alone picks the outcome, by way of the configured markers, so it must be filled
  // in before this. A rejected file leaves no task behind.
  const TaskOutcome outcome = OutcomeForFile(services_.options.markers, upload.fileName);
  if (outcome == TaskOutcome::Rejected) {
    SendMessage(res, 422, fmt::format("The file '{}' was rejected", upload.fileName));
    return;
  }
  const TaskSnapshot task = services_.tasks.Create(*project, std::move(upload), outcome);
  SendJson(res, 201, TaskWireJson(task, services_.options.idForm));
}

void ApiRoutes::ListTasks(const httplib::Request& req, httplib::Response& res) {
  TaskFilter filter;
  // A parameter that is present but empty still sets its filter. "client_action=" therefore asks
  // for tasks without an action, which is different from leaving it out.
  if (req.has_param("state")) filter.state = req.get_param_value("state");
  if (req.has_param("client_action")) filter.clientAction = req.get_param_value("client_action");
  if (req.has_param("project_id")) {
    const std::string text = req.get_param_value("project_id");
    const auto id = ParseSimId(text);
    // Either form of an id is brought to the short one, to be compared with project keys. Text
    // that is no id is used as it stands.
    filter.projectKey = id ? id->Short() : text;
  }
  const HistorySetting history = services_.history.Get();
  // Past tasks count as completed, without a client action and belonging to one project. The
  // history is listed when every filter given agrees with that, and a filter such as another state
  // leaves it out entirely.
  const bool historyListed = history.finished > 0 && (!filter.state || *filter.state == kStateCompleted) &&
                             (!filter.clientAction || filter.clientAction->empty()) &&
                             (!filter.projectKey || *filter.projectKey == history.projectKey);
  if (!historyListed) {
    // Made an array explicitly, so that an empty list is sent as [] and not as null.
    json tasks = json::array();
    for (const TaskSnapshot& task : services_.tasks.List(filter)) {
      tasks.push_back(TaskWireJson(task, services_.options.idForm));
    }
    SendJson(res, 200, {{"tasks", std::move(tasks)}});
    return;
  }
  // The past comes first, written as it is sent: a list of a million tasks is never held whole.
  struct Listing {
    HistorySetting history;
    std::vector<TaskSnapshot> recent;
    std::size_t next = 0;  // the history's next task, then the recent ones
    std::string chunk;
  };
  // The provider runs after this method has returned, so it shares ownership of its state. The
  // history setting and the recent tasks are both fixed here, which keeps the total steady while
  // the list is being sent.
  auto listing = std::make_shared<Listing>(Listing{history, services_.tasks.List(filter)});
  const IdForm form = services_.options.idForm;
  res.status = 200;
  res.set_chunked_content_provider("application/json", [listing, form](std::size_t, httplib::DataSink& sink) {
    constexpr std::size_t kBatch = 1024;
    Listing& l = *listing;
    const std::size_t total = l.history.finished + l.recent.size();
    l.chunk.clear();
    if (l.next == 0) l.chunk = "{\"tasks\":[";
    // Each call sends up to 1024 tasks and may cross from the history into the recent ones. With
    // 1500 past and 10 recent tasks, the first call covers 0 to 1023. The second takes 1024 to
    // 1499 from the history and then 1500 to 1509, which are recent[0] to recent[9].
    const std::size_t end = std::min(total, l.next + kBatch);
    if (l.next < l.history.finished) {
      // AppendWire has to end each task with a comma, as the loop below does, because the last
      // character is removed at the end even when there are no recent tasks.
      TaskHistory::AppendWire(l.history, l.next, std::min(end, l.history.finished), form, l.chunk);
    }
    for (std::size_t i = std::max(l.next, l.history.finished); i < end; ++i) {
      l.chunk += TaskWireJson(l.recent[i - l.history.finished], form).dump();
      l.chunk += ',';
    }
    l.next = end;
    if (l.next == total) {
      l.chunk.pop_back();  // the last comma (there is at least one task)
      l.chunk += "]}";
    }
    if (!sink.write(l.chunk.data(), l.chunk.size())) return false;
    // Tells the library that the list is complete. Without it the provider would be called again
    // with nothing left to send.
    if (l.next == total) sink.done();
    return true;
  });
}

void ApiRoutes::StartExport(const httplib::Request& req, httplib::Response& res) {
  const auto id = TaskIdFromPath(req, res);
  if (!id || !ExportActionRequested(req, res)) return;
  const auto started = services_.tasks.StartExport(*id, BuildExport);
  if (!started) {
    SendMessage(res, started.error().status, started.error().message);
    return;
  }
  SendJson(res, 200, {{"documents", started->exportRecord.documents}});
}

void ApiRoutes::CompleteExport(const httplib::Request& req, httplib::Response& res) {
  const auto id = TaskIdFromPath(req, res);
  if (!id || !ExportActionRequested(req, res)) return;
  AnswerTaskAction(res, services_.tasks.CompleteExport(*id), services_.options.idForm);
}

void ApiRoutes::FailExport(const httplib::Request& req, httplib::Response& res) {
  const auto id = TaskIdFromPath(req, res);
  if (!id || !ExportActionRequested(req, res)) return;
  // The body need not be JSON. {"message":"disk full"} yields "disk full", while plain text, or an
  // object whose message is not a string, is passed on whole as the message.
  const json body = json::parse(req.body, nullptr, false);
  std::string message = req.body;
  if (body.is_object() && body.contains("message") && body["message"].is_string()) {
    message = body["message"].get<std::string>();
  }
  AnswerTaskAction(res, services_.tasks.FailExport(*id, std::move(message)), services_.options.idForm);
}

void ApiRoutes::DownloadFile(const httplib::Request& req, httplib::Response& res) {
  const auto id = TaskIdFromPath(req, res);
  if (!id) return;
  std::size_t index = 0;
  const std::string indexText = req.matches[2];
  std::from_chars(indexText.data(), indexText.data() + indexText.size(), index);
  const auto file = services_.tasks.ExportedFile(*id, index);
  if (!file) {
    SendMessage(res, file.error().status, file.error().message);
    return;
  }
  res.status = 200;
  // The first star unwraps the result, the second the pointer to the file's bytes inside it.
  res.set_content(**file, "application/octet-stream");
}

}  // namespace nolvo::cloudsim

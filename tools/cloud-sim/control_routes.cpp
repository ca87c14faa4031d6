/*
 * Registers the HTTP handlers through which tests inspect and steer a running simulator. Each
 * handler works directly on the shared SimServices, so a change takes effect for the service API
 * without a restart. Handlers that take input check it first, answer 4xx through SendMessage and
 * return before touching any state. Those that change settings mostly answer with the resulting
 * state, so a test can confirm it without a second request.
 */
#include "control_routes.h"

#include <fmt/format.h>

#include "api_routes.h"
#include "http_util.h"

namespace nolvo::cloudsim {
namespace {

using nlohmann::json;

// Parses without exceptions, so malformed or empty input yields a discarded value instead of a
// throw. On nullopt the 400 answer is already written, and the caller only has to return. Valid
// JSON that is not an object, such as [1], is refused as well, because the callers look up members
// by name.
std::optional<json> JsonBody(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    SendMessage(res, 400, "The request body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

// Reads the id from the route pattern's first capture group, so it fits only routes whose first
// group is the task id. As with JsonBody, an empty result means that the answer has been written.
std::optional<SimId> TaskId(const httplib::Request& req, httplib::Response& res) {
  const std::string text = req.matches[1];
  auto id = ParseSimId(text);
  if (!id) SendMessage(res, 400, fmt::format("Invalid task id '{}'", text));
  return id;
}

json TimingJson(const StepTiming& timing) {
  return {{"queued_ms", timing.queued.count()}, {"running_ms", timing.running.count()}};
}

}  // namespace

// Builds on the JSON of the service API and adds to it, so a member added to TaskWireJson shows up
// here too. Both id forms are included whatever `form` says, which lets a test match a task
// against either.
json TaskDetailJson(const TaskSnapshot& task, IdForm form) {
  json detail = TaskWireJson(task, form);
  json tags = json::object();
  for (const auto& [key, value] : task.upload.tags) tags[key] = value;
  detail["id_short"] = task.id.Short();
  detail["id_long"] = task.id.Long();
  detail["project_name"] = task.project.name;
  detail["outcome"] = OutcomeName(task.outcome);
  detail["file_name"] = task.upload.fileName;
  detail["tags"] = std::move(tags);
  detail["tags_header"] = task.upload.tagsHeader;
  detail["workflow_version"] = task.upload.workflowVersion;
  detail["size"] = task.upload.size;
  detail["sha256"] = task.upload.sha256;
  // Can be lower than "size", since the bytes kept per task are limited. A task without a kept
  // buffer reports 0.
  detail["bytes_kept"] = task.upload.keptBytes ? task.upload.keptBytes->size() : 0;
  detail["content_complete"] = task.upload.contentComplete;
  detail["chunked"] = task.upload.chunked;
  detail["content_type"] = task.upload.contentType;
  detail["user_agent"] = task.upload.userAgent;
  detail["export"] = {{"starts", task.exportRecord.starts},
                      {"outcome", task.exportRecord.outcome},
                      {"failure_message", task.exportRecord.failureMessage},
                      {"documents", task.exportRecord.documents}};
  return detail;
}

ControlRoutes::ControlRoutes(SimServices& services, std::function<std::string()> baseUrl)
    : services_(services), baseUrl_(std::move(baseUrl)) {}

void ControlRoutes::Register(httplib::Server& server) {
  // The handlers outlive this call. Capturing `s` by reference is valid because it refers to the
  // SimServices object itself, not to a local; `form` is a local and is therefore captured by
  // value.
  SimServices& s = services_;
  const IdForm form = s.options.idForm;

  server.Get("/_sim/health", [this](const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, {{"status", "ok"}, {"base_url", baseUrl_()}});
  });

  server.Get("/_sim/config", [this, &s](const httplib::Request&, httplib::Response& res) {
    json markers = json::array();
    for (const OutcomeMarker& marker : s.options.markers) {
      markers.push_back({{"text", marker.text}, {"outcome", OutcomeName(marker.outcome)}});
    }
    // Timing and clock values are read from the live components, because routes below can change
    // them. The markers, client id, byte limit and id form come from the startup options.
    SendJson(res, 200,
             {{"base_url", baseUrl_()},
              {"client_id", s.options.clientId},
              {"token_lifetime_s", s.tokens.Lifetime().count()},
              {"timing", TimingJson(s.tasks.Timing())},
              {"markers", std::move(markers)},
              {"keep_bytes", s.options.keepBytesLimit},
              {"id_form", s.options.idForm == IdForm::Short ? "short" : "long"},
              {"frozen_clock", s.clock.Frozen()},
              {"clock_offset_ms", s.clock.Offset().count()}});
  });

  server.Get("/_sim/tasks", [&s, form](const httplib::Request& req, httplib::Response& res) {
    TaskFilter filter;
    if (req.has_param("state")) filter.state = req.get_param_value("state");
    if (req.has_param("client_action")) filter.clientAction = req.get_param_value("client_action");
    if (req.has_param("project_id")) {
      const auto id = ParseSimId(req.get_param_value("project_id"));
      // Either id form is reduced to the short one, which is what the filter compares by. Text
      // that does not parse as an id is passed on unchanged instead of being answered with a 400.
      filter.projectKey = id ? id->Short() : req.get_param_value("project_id");
    }
    json tasks = json::array();
    for (const TaskSnapshot& task : s.tasks.List(filter)) tasks.push_back(TaskDetailJson(task, form));
    SendJson(res, 200, {{"tasks", std::move(tasks)}});
  });

  // The group matches a single path segment and the pattern must cover the whole path, so
  // ".../content" and ".../state" do not end up here.
  server.Get(R"(/_sim/tasks/([^/]+))", [&s, form](const httplib::Request& req, httplib::Response& res) {
    const auto id = TaskId(req, res);
    if (!id) return;
    const auto task = s.tasks.Get(*id);
    if (!task) return SendMessage(res, 404, fmt::format("Task '{}' not found", id->Short()));
    SendJson(res, 200, TaskDetailJson(*task, form));
  });

  server.Get(R"(/_sim/tasks/([^/]+)/content)", [&s](const httplib::Request& req, httplib::Response& res) {
    const auto id = TaskId(req, res);
    if (!id) return;
    const auto task = s.tasks.Get(*id);
    if (!task) return SendMessage(res, 404, fmt::format("Task '{}' not found", id->Short()));
    res.status = 200;
    // A task without kept bytes gives a 200 with an empty body. The server's error handler, which
    // fills in empty bodies, runs only for statuses from 400 up and leaves this one alone.
    res.set_content(task->upload.keptBytes ? *task->upload.keptBytes : std::string(), "application/octet-stream");
  });

  server.Put(R"(/_sim/tasks/([^/]+)/state)", [&s, form](const httplib::Request& req, httplib::Response& res) {
    const auto id = TaskId(req, res);
    if (!id) return;
    const auto body = JsonBody(req, res);
    if (!body) return;
    if (!body->contains("state") || !(*body)["state"].is_string()) {
      return SendMessage(res, 400, "Missing \"state\"");
    }
    // "client_action" may be left out and then counts as an empty string, while "state" is
    // required.
    const auto task = s.tasks.ForceState(*id, (*body)["state"].get<std::string>(), body->value("client_action", ""));
    if (!task) return SendMessage(res, 404, fmt::format("Task '{}' not found", id->Short()));
    SendJson(res, 200, TaskDetailJson(*task, form));
  });

  server.Get("/_sim/history", [&s](const httplib::Request&, httplib::Response& res) {
    const HistorySetting history = s.history.Get();
    SendJson(res, 200, {{"finished", history.finished}, {"project_id", history.projectKey}});
  });
  server.Put("/_sim/history", [&s](const httplib::Request& req, httplib::Response& res) {
    const auto body = JsonBody(req, res);
    if (!body) return;
    const auto finished = body->find("finished");
    // The parser stores non-negative whole numbers as unsigned, so 0 and 25 pass while -1 and 2.5
    // are refused.
    if (finished == body->end() || !finished->is_number_unsigned()) {
      SendMessage(res, 400, "\"finished\" must be a count");
      return;
    }
    std::optional<ProjectInfo> project;
    // A missing or non-string "project_id" leaves `project` empty and ends in the same 404 as an
    // unknown project.
    if (const auto id = body->find("project_id"); id != body->end() && id->is_string()) {
      project = s.catalog.Get()->Find(id->get<std::string>());
    }
    if (!project) {
      SendMessage(res, 404, "No such project");
      return;
    }
    // Stores the catalog's own key, not the text sent, so later reads show one form whichever way
    // the project was named.
    s.history.Set({.finished = finished->get<std::size_t>(), .projectKey = project->key});
    SendJson(res, 200, {{"finished", finished->get<std::size_t>()}, {"project_id", project->key}});
  });

  server.Get("/_sim/stats", [&s](const httplib::Request&, httplib::Response& res) {
    json stats = s.stats.ToJson();
    stats["token_requests"] = s.stats.Requests("token");
    stats["tokens_issued"] = s.tokens.IssuedCount();
    stats["tasks"] = s.tasks.Count();
    SendJson(res, 200, stats);
  });

  // Restores the startup options rather than empty settings: fault rules from the command line are
  // in force again. The clock offset is not touched, so simulated time stays advanced. The
  // components are reset one after another, so no other requests should be running meanwhile if a
  // test relies on a clean start.
  server.Post("/_sim/reset", [&s](const httplib::Request&, httplib::Response& res) {
    s.tasks.Clear();
    s.history.Set({});
    s.tasks.SetTiming(s.options.timing);
    s.tokens.Clear();
    s.codes.Reset();
    s.faults.Replace(s.options.faults);
    s.catalog.Set(s.initialCatalog);
    s.stats.Clear();
    SendJson(res, 200, {{"status", "ok"}});
  });

  server.Get("/_sim/faults", [&s](const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, s.faults.ToJson());
  });
  server.Put("/_sim/faults", [&s](const httplib::Request& req, httplib::Response& res) {
    const auto body = JsonBody(req, res);
    if (!body) return;
    // The whole plan is parsed before the swap, so a bad one leaves the rules in force as they
    // were.
    auto plan = FaultInjector::PlanFromJson(*body);
    if (!plan) return SendMessage(res, 400, plan.error());
    s.faults.Replace(std::move(*plan));
    SendJson(res, 200, s.faults.ToJson());
  });
  server.Delete("/_sim/faults", [&s](const httplib::Request&, httplib::Response& res) {
    // Leaves no rules at all, not even those given at startup; a reset brings the startup plan
    // back.
    s.faults.Replace({});
    SendJson(res, 200, s.faults.ToJson());
  });

  // Shared by the three code routes, so each answers with the full list. The handlers take a copy
  // of the lambda, since this local is gone once Register returns.
  auto codesJson = [&s] {
    json codes = json::array();
    for (const CodeState& code : s.codes.List()) codes.push_back({{"code", code.code}, {"used", code.used}});
    return json{{"codes", std::move(codes)}};
  };
  server.Get("/_sim/codes", [codesJson](const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, codesJson());
  });
  server.Post("/_sim/codes", [&s, codesJson](const httplib::Request& req, httplib::Response& res) {
    const auto body = JsonBody(req, res);
    if (!body) return;
    const auto code = body->find("code");
    // An empty code is refused; the DELETE route below needs at least one character and could
    // never address it.
    if (code == body->end() || !code->is_string() || code->get<std::string>().empty()) {
      return SendMessage(res, 400, "Missing \"code\"");
    }
    s.codes.Add(code->get<std::string>());
    SendJson(res, 200, codesJson());
  });
  server.Delete(R"(/_sim/codes/([^/]+))", [&s, codesJson](const httplib::Request& req, httplib::Response& res) {
    if (!s.codes.Remove(req.matches[1].str())) return SendMessage(res, 404, "No such code");
    SendJson(res, 200, codesJson());
  });

  server.Post("/_sim/tokens/expire", [&s](const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, {{"expired", s.tokens.ExpireAll()}});
  });

  server.Post("/_sim/clock/advance", [&s](const httplib::Request& req, httplib::Response& res) {
    const auto body = JsonBody(req, res);
    if (!body) return;
    const auto ms = body->find("ms");
    // Signed and unsigned whole numbers both pass the type check, so -5 is caught by the
    // comparison and 1.5 by the type. Refusing negatives keeps this route from turning simulated
    // time back.
    if (ms == body->end() || !ms->is_number_integer() || ms->get<long long>() < 0) {
      return SendMessage(res, 400, "\"ms\" must be a non-negative integer");
    }
    s.clock.Advance(std::chrono::milliseconds(ms->get<long long>()));
    SendJson(res, 200, {{"offset_ms", s.clock.Offset().count()}});
  });

  server.Get("/_sim/timing", [&s](const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, TimingJson(s.tasks.Timing()));
  });
  server.Put("/_sim/timing", [&s](const httplib::Request& req, httplib::Response& res) {
    const auto body = JsonBody(req, res);
    if (!body) return;
    // Works on a copy of the current timing, so a body with one key leaves the other value as it
    // is. The copy is installed only after both keys are checked: {"queued_ms": 5, "running_ms":
    // -1} gets a 400 and changes neither.
    StepTiming timing = s.tasks.Timing();
    for (const auto& [key, target] : {std::pair{"queued_ms", &timing.queued}, {"running_ms", &timing.running}}) {
      if (!body->contains(key)) continue;
      const json& value = (*body)[key];
      if (!value.is_number_integer() || value.get<long long>() < 0) {
        return SendMessage(res, 400, fmt::format("\"{}\" must be a non-negative integer", key));
      }
      *target = std::chrono::milliseconds(value.get<long long>());
    }
    s.tasks.SetTiming(timing);
    SendJson(res, 200, TimingJson(timing));
  });

  server.Get("/_sim/projects", [&s](const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, s.catalog.Get()->Seed());
  });
  server.Put("/_sim/projects", [&s](const httplib::Request& req, httplib::Response& res) {
    const auto body = JsonBody(req, res);
    if (!body) return;
    // As with the fault plan, the new catalog must parse completely before it replaces the current
    // one.
    auto catalog = ProjectCatalog::FromJson(*body);
    if (!catalog) return SendMessage(res, 400, catalog.error());
    s.catalog.Set(std::move(*catalog));
    SendJson(res, 200, s.catalog.Get()->Seed());
  });
}

}  // namespace nolvo::cloudsim

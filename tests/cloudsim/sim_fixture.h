// A simulator running in-process on a free loopback port, with a frozen clock so that tasks move on only when a
// test advances time, and helpers that speak to it over real HTTP.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "cloud_sim_server.h"

namespace nolvo::cloudsim::testing {

using nlohmann::json;

inline SimOptions TestOptions() {
  SimOptions options;
  options.frozenClock = true;
  // Each of the two steps lasts 1000 ms of simulated time: a new task is queued up to 999, running
  // from 1000 and at its ending from 2000.
  options.timing = {std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)};
  options.threads = 8;
  return options;
}

// No answer gives a null json and an unparsable body a discarded one, since parse is told not to
// throw. Calling value() on either does throw, because it accepts only objects.
inline json JsonOf(const httplib::Result& result) {
  if (!result) return json();
  return json::parse(result->body, nullptr, false);
}

// The tags header the agent sends for a file.
inline std::string TagsFor(const std::string& escapedName) {
  // The name goes in unchanged, so the caller must have escaped it already: a raw '&' would start
  // a new field.
  return "task_name=" + escapedName + "&file_name=" + escapedName + "&file_path=%2Fin%2F" + escapedName +
         "&file_created_time=1700000000&file_modified_time=1700000001";
}

class SimFixture : public ::testing::Test {
 protected:
  void SetUp() override { Restart(TestOptions()); }

  void Restart(SimOptions options) {
    // The old server goes before the new one is created, and its tasks go with it. ASSERT_TRUE
    // returns from the enclosing function, so this method has to be void.
    sim_.reset();
    auto created = CloudSimServer::Create(std::move(options));
    ASSERT_TRUE(created.has_value()) << created.error();
    sim_ = std::move(*created);
    auto port = sim_->Start();
    ASSERT_TRUE(port.has_value()) << port.error();
  }

  // The port is known only once Start has succeeded. Each call opens its own client, so no
  // connection is shared between requests.
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", sim_->Port());
    client.set_read_timeout(std::chrono::seconds(10));
    return client;
  }

  httplib::Result RequestToken(const std::string& body) const {
    return Client().Post("/oauth/token", body, "application/x-www-form-urlencoded");
  }

  std::string Token() const {
    const json answer = JsonOf(RequestToken("client_id=demo-client&client_secret=demo-secret&grant_type=client_credentials"));
    return answer.value("access_token", "");
  }

  httplib::Headers Auth() const { return {{"Authorization", "Bearer " + Token()}}; }

  // Costs two requests, one for the token and one for the listing. The index must lie inside the
  // listing, as operator[] on a const json does not check it.
  std::string ProjectId(std::size_t index) const {
    const json projects = JsonOf(Client().Get("/projects", Auth()));
    return projects["projects"][index]["id"].get<std::string>();
  }
  std::string DemoProject() const { return ProjectId(0); }      // has a file-system exporter
  std::string MailroomProject() const { return ProjectId(1); }  // has none

  // `extraQuery` is appended as it stands, so it must bring its own leading '&'.
  httplib::Result Upload(const std::string& escapedName, const std::string& body, const std::string& project,
                         const std::string& extraQuery = "") const {
    httplib::Headers headers = Auth();
    headers.emplace("X-Nolvo-Tags", TagsFor(escapedName));
    return Client().Post(("/tasks?project_id=" + project + extraQuery).c_str(), headers, body, "");
  }

  // Uploads and returns the new task's id; fails the test when the upload is refused.
  std::string UploadTask(const std::string& escapedName, const std::string& body, const std::string& project) {
    // The method returns a value, so a fatal ASSERT cannot be used here.
    const auto result = Upload(escapedName, body, project);
    EXPECT_TRUE(result && result->status == 201) << (result ? result->body : "no answer");
    return JsonOf(result).value("id", "");
  }

  json SimTask(const std::string& id) const { return JsonOf(Client().Get(("/_sim/tasks/" + id).c_str())); }
  std::string StateOf(const std::string& id) const { return SimTask(id).value("state", "?"); }

  void Advance(long long ms) { sim_->Services().clock.Advance(std::chrono::milliseconds(ms)); }

  // With the action "start" the path becomes /tasks/<id>/start_client_action?action=export.
  httplib::Result ExportAction(const std::string& id, const std::string& action, const std::string& body = "") const {
    return Client().Put(("/tasks/" + id + "/" + action + "_client_action?action=export").c_str(), Auth(), body,
                        "application/json");
  }

  std::unique_ptr<CloudSimServer> sim_;
};

}  // namespace nolvo::cloudsim::testing

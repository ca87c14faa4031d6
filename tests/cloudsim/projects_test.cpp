// The projects listing: the built-in demo, seeds, id forms and replacing the projects at run time.
#include "sim_fixture.h"

namespace nolvo::cloudsim::testing {
namespace {

class ProjectsTest : public SimFixture {};

// An item without a type counts as having an empty one, so it is skipped and raises no error.
json ItemsOfType(const json& items, const std::string& type) {
  json out = json::array();
  for (const json& item : items) {
    if (item.value("type", "") == type) out.push_back(item);
  }
  return out;
}

TEST_F(ProjectsTest, TheBuiltInDemoOffersOneFileSystemTriggerAndExporterBesideOtherKinds) {
  const auto result = Client().Get("/projects", Auth());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  const json projects = JsonOf(result)["projects"];
  // The size is asserted first because both projects are read by index below.
  ASSERT_EQ(projects.size(), 2u);

  const json& demo = projects[0];
  EXPECT_EQ(demo["name"], "Demo project");
  const json fsTriggers = ItemsOfType(demo["triggers"], "file-system");
  ASSERT_EQ(fsTriggers.size(), 1u);
  EXPECT_EQ(fsTriggers[0]["name"], "Default");
  EXPECT_GT(demo["triggers"].size(), fsTriggers.size());  // an item of another type the agent must skip
  EXPECT_EQ(ItemsOfType(demo["exporters"], "file-system").size(), 1u);
  EXPECT_GT(demo["exporters"].size(), 1u);

  // The second project has no file-system item on either side, so a client has to cope with a
  // project it cannot use.
  const json& other = projects[1];
  EXPECT_TRUE(ItemsOfType(other["triggers"], "file-system").empty());
  EXPECT_TRUE(ItemsOfType(other["exporters"], "file-system").empty());

  for (const json& project : projects) {
    EXPECT_TRUE(ParseSimId(project["id"].get<std::string>()));
    // An id is 128 bits; at 6 bits a character the short form takes 22 characters.
    EXPECT_EQ(project["id"].get<std::string>().size(), 22u);
    for (const json& item : project["triggers"]) EXPECT_EQ(item["id"].get<std::string>().size(), 22u);
  }
}

TEST_F(ProjectsTest, TheLongIdFormWritesHyphenatedIdsForTheSameProjects) {
  const std::string shortId = DemoProject();
  SimOptions options = TestOptions();
  options.idForm = IdForm::Long;
  Restart(options);
  const std::string longId = DemoProject();
  // The long form is 32 hexadecimal digits and 4 hyphens. The built-in project keeps its identity
  // over the restart, so both spellings parse to the same id.
  EXPECT_EQ(longId.size(), 36u);
  EXPECT_EQ(ParseSimId(longId), ParseSimId(shortId));
}

TEST_F(ProjectsTest, ASeedDecidesTheProjectsAndPassesExtraMembersThrough) {
  SimOptions options = TestOptions();
  // The first project has a long id and a trigger with a member the simulator does not need. The
  // second has nothing but a name, so its id and lists must be filled in.
  options.seed = json::parse(R"({"projects": [
      {"id": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "name": "Invoices",
       "triggers": [{"id": "a6e4EJ2tEdGAtADAT9QwyA", "name": "Inbox", "type": "file-system", "settings": {"x": 1}}],
       "exporters": []},
      {"name": "No id given"}]})");
  Restart(options);
  const json projects = JsonOf(Client().Get("/projects", Auth()))["projects"];
  ASSERT_EQ(projects.size(), 2u);
  // The id comes back in the short form, although the seed gave it in the long one.
  EXPECT_EQ(projects[0]["id"], "a6e4EJ2tEdGAtADAT9QwyA");
  EXPECT_EQ(projects[0]["triggers"][0]["settings"]["x"], 1);
  EXPECT_TRUE(projects[1]["triggers"].empty());
  // A made-up id must parse like any other, since clients send it back in later requests.
  EXPECT_TRUE(ParseSimId(projects[1]["id"].get<std::string>()));
}

TEST_F(ProjectsTest, BadSeedsAreRefused) {
  // In turn: a seed that is not an object, projects that are not an array, an id and a trigger
  // name that are not strings, and an export with files directly inside it where a template has
  // documents.
  for (const char* seed : {R"([])", R"({"projects": {}})", R"({"projects": [{"id": 5}]})",
                           R"({"projects": [{"triggers": [{"name": 3}]}]})",
                           R"({"projects": [{"export": {"files": []}}]})"}) {
    SimOptions options = TestOptions();
    options.seed = json::parse(seed);
    // Create reports a bad seed as a result without a value, so the test never has to start these
    // servers.
    EXPECT_FALSE(CloudSimServer::Create(options).has_value()) << seed;
  }
  SimOptions missingFile = TestOptions();
  missingFile.seedFile = "/nonexistent/seed.json";
  EXPECT_FALSE(CloudSimServer::Create(missingFile).has_value());
}

TEST_F(ProjectsTest, TheControlInterfaceReplacesTheProjectsUntilReset) {
  const auto put = Client().Put("/_sim/projects", R"({"projects": [{"name": "Only"}]})", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  const json projects = JsonOf(Client().Get("/projects", Auth()))["projects"];
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["name"], "Only");

  // An object without a projects member is refused and not read as an empty list.
  EXPECT_EQ(Client().Put("/_sim/projects", R"({"nope": 1})", "application/json")->status, 400);
  Client().Post("/_sim/reset", "", "application/json");
  // The reset brings back the two built-in projects. It also forgets the tokens, so this request
  // fetches a new one.
  EXPECT_EQ(JsonOf(Client().Get("/projects", Auth()))["projects"].size(), 2u);
}

}  // namespace
}  // namespace nolvo::cloudsim::testing

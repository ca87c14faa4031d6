// The rules that decide what the window's web view may load and who may call the bridge.
#include "gui/web_safety.h"

#include <gtest/gtest.h>

#include "gui/bridge_protocol.h"

namespace nolvo::gui {
namespace {

TEST(WebSafetyTest, NavigationVerdicts) {
  struct Case {
    const char* uri;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      {"nolvo://app/index.html", NavigationVerdict::Allow},
      {"nolvo://app/index.html#/triggers", NavigationVerdict::Allow},
      {"NOLVO://app/", NavigationVerdict::Allow},
      {"nolvo://app", NavigationVerdict::Allow},
      {"https://app.nolvo.cloud/keys", NavigationVerdict::OpenInBrowser},
      {"HTTP://example.org", NavigationVerdict::OpenInBrowser},
      // Other hosts of our scheme, tricks with user information or ports, and every other scheme stay out.
      {"nolvo://app.evil/index.html", NavigationVerdict::Refuse},
      {"nolvo://app@evil/index.html", NavigationVerdict::Refuse},
      {"nolvo://evil@app/index.html", NavigationVerdict::Refuse},
      {"nolvo://app:80/index.html", NavigationVerdict::Refuse},
      {"nolvo:app/index.html", NavigationVerdict::Refuse},
      {"file:///etc/passwd", NavigationVerdict::Refuse},
      {"data:text/html,<script>x</script>", NavigationVerdict::Refuse},
      {"javascript:alert(1)", NavigationVerdict::Refuse},
      {"about:blank", NavigationVerdict::Refuse},
      {"ftp://example.org/", NavigationVerdict::Refuse},
      {"http:///nohost", NavigationVerdict::Refuse},
      {"https:example.org", NavigationVerdict::Refuse},
      {"", NavigationVerdict::Refuse},
      {"index.html", NavigationVerdict::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JudgeNavigation(c.uri), c.verdict) << c.uri;
    EXPECT_EQ(IsAppUri(c.uri), c.verdict == NavigationVerdict::Allow) << c.uri;
  }
}

// The bare host stands for the start page, with or without its slash. Query and fragment are cut
// off, so `/index.html?x=1#/status` names the asset `/index.html`.
TEST(WebSafetyTest, AssetPathsOfTheInterface) {
  EXPECT_EQ(AssetPathOf("nolvo://app/"), "/index.html");
  EXPECT_EQ(AssetPathOf("nolvo://app"), "/index.html");
  EXPECT_EQ(AssetPathOf("nolvo://app/index.html?x=1#/status"), "/index.html");
  EXPECT_EQ(AssetPathOf("nolvo://app/assets/index-1a2b.js"), "/assets/index-1a2b.js");
  // nullopt, and not an empty path, marks an address outside the interface, here by its host and
  // below by its scheme.
  EXPECT_EQ(AssetPathOf("nolvo://other/index.html"), std::nullopt);
  EXPECT_EQ(AssetPathOf("https://app/index.html"), std::nullopt);
}

TEST(WebSafetyTest, PolicyAllowsOnlyTheInterfacesOwnContent) {
  // The policy is searched as plain text, so a directive must appear with exactly this spelling
  // and spacing to be found.
  const std::string csp(ContentSecurityPolicy());
  for (const char* directive : {"default-src 'none'", "script-src 'self'", "style-src 'self'", "frame-src 'none'",
                                "object-src 'none'", "base-uri 'none'"}) {
    EXPECT_NE(csp.find(directive), std::string::npos) << directive;
  }
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  // Without a star anywhere, no directive can hold a wildcard source, including those not named
  // above.
  EXPECT_EQ(csp.find('*'), std::string::npos);
}

TEST(BridgeProtocolTest, ReadsCallsAndRejectsMalformedMessages) {
  auto call = ParseBridgeCall(R"({"id":7,"operation":"GetTrigger","arguments":["p","t"]})");
  ASSERT_TRUE(call) << call.error().Text();
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->operation, "GetTrigger");
  // The arguments stay JSON text and are not unpacked at this stage. When a call leaves them out,
  // they read as an empty array, as the next call shows.
  EXPECT_EQ(call->argumentsJson, R"(["p","t"])");
  // An id may be a string as well as a number.
  call = ParseBridgeCall(R"({"id":"a1","operation":"IsLoggedIn"})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->argumentsJson, "[]");

  // In order: empty text, an array, a bare string, no id, an object as the id, an operation that
  // is not a string, no operation, and JSON that is cut short.
  for (const char* bad : {"", "[]", "\"text\"", R"({"operation":"IsLoggedIn"})", R"({"id":{},"operation":"X"})",
                          R"({"id":1,"operation":3})", R"({"id":1})", "{\"id\":1,"}) {
    EXPECT_FALSE(ParseBridgeCall(bad)) << bad;
  }
}

TEST(BridgeProtocolTest, AnswersAndEventsCannotBreakOutOfTheirValues) {
  // The script looks for the bridge object first, so on a page without one it does nothing instead
  // of raising an error.
  EXPECT_EQ(AnswerScript(3, true, R"({"a":[1,2]})"),
            R"(window.__nolvoBridge && window.__nolvoBridge.resolve(3, true, {"a":[1,2]});)");
  // A string id comes back in quotes and a number without them, so the page gets the same type
  // that it sent and can find the waiting call.
  EXPECT_EQ(AnswerScript("x", true, "null"),
            R"(window.__nolvoBridge && window.__nolvoBridge.resolve("x", true, null);)");
  // An error text with quotes, a script end, a line separator and non-ASCII stays one JSON string.
  EXPECT_EQ(AnswerScript(4, false, "bad \"x\"</script>\u2028\u00e9"),
            R"(window.__nolvoBridge && window.__nolvoBridge.resolve(4, false, "bad \"x\"</script>\u2028\u00e9");)");
  // A result that is not JSON never reaches the page as code.
  EXPECT_EQ(
      AnswerScript(5, true, "1); alert(2"),
      R"(window.__nolvoBridge && window.__nolvoBridge.resolve(5, false, "the operation answered with invalid JSON");)");
  // An event carries nothing but its name, written as one quoted string.
  EXPECT_EQ(EventScript("triggersUpdated"), R"(window.__nolvoBridge && window.__nolvoBridge.emit("triggersUpdated");)");
}

}  // namespace
}  // namespace nolvo::gui

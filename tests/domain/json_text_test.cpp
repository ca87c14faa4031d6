#include "domain/json_text.h"

#include "domain/event_shape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolvo::domain {
namespace {

// Texts that exercise every branch of the string writer: escapes, control characters, well-formed multi-byte
// characters at the edges of the ranges, and each kind of ill-formed UTF-8 (a lone continuation byte, a lead
// byte that cannot start anything, a sequence broken off by an ASCII or by another lead byte, overlong forms,
// surrogates, code points above U+10FFFF and a sequence cut off by the end of the text).
const std::vector<std::string> kOddTexts = {
    "",
    "plain name.pdf",
    "quote \" backslash \\ slash /",
    std::string("nul \0 inside", 12),
    "\b\f\n\r\t\x01\x1f\x7f",
    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF \xF4\x8F\xBF\xBF",
    "\x80",
    "lone \xBF continuation",
    "\xC0\xAF \xC1\xBF overlong two",
    "\xE0\x80\xAF overlong three",
    "\xF0\x80\x80\xAF overlong four",
    "\xED\xA0\x80 surrogate",
    "\xF4\x90\x80\x80 above",
    "\xF5\x80 \xFF\xFE",
    "\xE2\x82"
    "A broken by ascii",
    "\xE2\xE2\x82\xAC broken by a lead",
    "\xF0\x9F\x98 broken late",
    "cut at the end \xE2\x82",
    "cut at the end \xF0",
    "\xC3",
    "Ol\xE9 Latin-1 name.pdf",
};

TEST(AppendJsonTextTest, StringsMatchTheTreeWriterByteForByte) {
  for (const auto& text : kOddTexts) {
    SCOPED_TRACE(testing::PrintToString(text));
    std::string written = "prefix";
    AppendJsonText(written, text);
    EXPECT_EQ(written, "prefix" + JsonText(Json(text)));
  }
}

// The event with `text` added to every text of its details and to its list of names, if it has one.
Event WithTexts(Event e, const std::string& text) {
  std::visit(
      [&]<typename Info>(Info& info) {
        if constexpr (!std::is_same_v<Info, std::monostate>) {
          ForEachEventField<Info>([&](const auto& field) {
            auto& value = info.*field.member;
            using Value = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, std::string>) value += text;
            if constexpr (std::is_same_v<Value, std::optional<std::vector<std::string>>>) {
              if (value) value->push_back(text);
            }
          });
        }
      },
      e.Details);
  return e;
}

TEST(AppendJsonTextTest, EventsMatchTheTreeForm) {
  Trigger trigger;
  trigger.ID = *NewTriggerIdFrom("a6e4EJ2tEdGAtADAT9QwyA", "AQIDBAUGBwgJCgsMDQ4PEA");
  trigger.Name = "Scans";
  trigger.ProjectName = "Invoices";
  trigger.Folder = "/home/user/scans";
  Exporter exporter;
  exporter.ID = *NewExporterIdFrom("a6e4EJ2tEdGAtADAT9QwyA", "-____________________w");
  exporter.Name = "To disk";
  exporter.ProjectName = "Invoices";
  exporter.Folder = "/home/user/out";
  const EntityId task = *NewEntityIdFrom("AQIDBAUGBwgJCgsMDQ4PEA");

  Event zoned = NewTriggerSuccessEvent(trigger, task, "a.pdf");
  zoned.Time = Time::FromCivil(2024, 5, 1, 10, 20, 30, 120000000, -(9 * 3600 + 30 * 60));
  Event noFiles = NewExporterSuccessEvent(exporter, task, std::nullopt);
  noFiles.Time = Time::FromCivil(2024, 5, 1, 10, 20, 30, 1, 0);
  Event triggerError;
  triggerError.ID = task;
  triggerError.EventType = std::string(EventType::TriggerError);
  triggerError.Details = TriggerErrorEventInfo{trigger.ID, "Invoices", "Scans", "/home/user/scans", "x.pdf", "quota"};

  std::vector<Event> events = {
      Event{},
      zoned,
      triggerError,
      noFiles,
      NewExporterSuccessEvent(exporter, task, std::vector<std::string>{}),
      NewExporterSuccessEvent(exporter, task, std::vector<std::string>{"", "a,b.pdf"}),
      NewExporterErrorEvent(exporter, task, std::vector<std::string>{"a.pdf"}, "disk full"),
  };
  const std::size_t plain = events.size();
  for (std::size_t i = 0; i < plain; ++i) {
    for (const auto& text : kOddTexts) events.push_back(WithTexts(events[i], text));
  }

  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string tree = JsonText(Json(events[i]));
    std::string written;
    AppendJsonText(written, events[i]);
    EXPECT_EQ(written, tree);
    if (i < plain) {
      // Without escapes the size hint misses only the difference to the longest time text.
      EXPECT_GE(JsonTextSizeHint(events[i]), tree.size());
      EXPECT_LE(JsonTextSizeHint(events[i]), tree.size() + 15);
    }
  }
}

}  // namespace
}  // namespace nolvo::domain

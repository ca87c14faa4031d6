/*
 * Stores the window rectangle as four top-level YAML integers, and tells a file that is absent
 * from one that cannot be parsed when reading it back.
 */
#include "persistence/window_position_store.h"

#include <fmt/format.h>

#include "fs/atomic_write.h"
#include "config/yaml_file.h"

namespace nolvo::persistence {

namespace yaml = config::yaml;

Result<std::optional<WindowRect>> WindowPositionStore::Load() const {
  auto text = yaml::ReadConfigFile(appDir_.ConfigFilePath(kWindowFileName));
  if (!text) return Fail(text.error());
  if (!*text) return std::nullopt;

  auto invalid = [](const Error& cause) { return Fail("windows file is not valid yaml: {}", cause.Text()); };
  auto doc = yaml::ParseDocument(**text);
  if (!doc) return invalid(doc.error());
  if (auto ok = yaml::ExpectMapping(*doc, "persistence.WindowRect"); !ok) return invalid(ok.error());
  WindowRect rect;
  const std::pair<const char*, int*> fields[] = {
      {"left", &rect.Left}, {"top", &rect.Top}, {"width", &rect.Width}, {"height", &rect.Height}};
  // The first bad field ends the load, so no half-filled rectangle is returned; a file with only
  // "left: 10" and "width: 800" gives 10, 0, 800, 0.
  for (const auto& [key, target] : fields) {
    auto value = yaml::IntField(*doc, key);
    if (!value) return invalid(value.error());
    *target = static_cast<int>(value->value_or(0));
  }
  return rect;
}

Status WindowPositionStore::Save(const WindowRect& rect) const {
  // Plain integers need no YAML quoting, so the text is formatted directly; its keys must stay the
  // same as those Load looks up.
  const std::string text =
      fmt::format("left: {}\ntop: {}\nwidth: {}\nheight: {}\n", rect.Left, rect.Top, rect.Width, rect.Height);
  if (auto written = fs::WriteFileAtomically(appDir_.ConfigFilePath(kWindowFileName), text, 0666); !written)
    return Fail("could not write configuration: {}", written.error().Text());
  return Ok();
}

}  // namespace nolvo::persistence

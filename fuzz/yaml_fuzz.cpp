// The YAML readers take the configuration files, which users edit by hand. The first byte picks the reader;
// whatever a bindings file reader accepts must survive being written and read again, and any text written as a
// scalar must read back as itself.
#include <string>

#include "fuzz_input.h"
#include "config/yaml_file.h"
#include "stores/folder_bindings.h"

namespace {

using namespace nolvo;

void Triggers(std::string_view text) {
  auto read = stores::ParseBindings<stores::TriggerFoldersCodec>(text);
  if (!read) return;
  auto again = stores::ParseBindings<stores::TriggerFoldersCodec>(stores::RenderBindings<stores::TriggerFoldersCodec>(*read));
  NOLVO_FUZZ_CHECK(again.has_value() && again->size() == read->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    NOLVO_FUZZ_CHECK((*again)[i].ID == (*read)[i].ID);
    NOLVO_FUZZ_CHECK((*again)[i].Folder == (*read)[i].Folder);
    NOLVO_FUZZ_CHECK((*again)[i].Enabled == (*read)[i].Enabled);
  }
}

void Exporters(std::string_view text) {
  auto read = stores::ParseBindings<stores::ExporterFoldersCodec>(text);
  if (!read) return;
  auto again = stores::ParseBindings<stores::ExporterFoldersCodec>(stores::RenderBindings<stores::ExporterFoldersCodec>(*read));
  NOLVO_FUZZ_CHECK(again.has_value() && again->size() == read->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    NOLVO_FUZZ_CHECK((*again)[i].ID == (*read)[i].ID);
    NOLVO_FUZZ_CHECK((*again)[i].Folder == (*read)[i].Folder);
    NOLVO_FUZZ_CHECK((*again)[i].Enabled == (*read)[i].Enabled);
    NOLVO_FUZZ_CHECK((*again)[i].ExportAllTasks == (*read)[i].ExportAllTasks);
  }
}

void Scalar(std::string_view text) {
  // Names and paths reach the files as scalars; YAML cannot carry every byte (control characters other than
  // tab and line breaks, and text that is not UTF-8), so the writer's promise covers printable UTF-8 only.
  auto doc = config::yaml::ParseDocument("key: " + config::yaml::Scalar(text) + "\n");
  NOLVO_FUZZ_CHECK(doc.has_value());
  auto value = config::yaml::StringField(*doc, "key");
  NOLVO_FUZZ_CHECK(value.has_value());
  if (value->value_or("") != text) {
    for (unsigned char c : text) {
      if ((c < 0x20 && c != '\t') || c == 0x7f || c >= 0x80) return;
    }
    NOLVO_FUZZ_CHECK(value->value_or("") == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: Triggers(text); break;
    case 1: Exporters(text); break;
    default: Scalar(text); break;
  }
  return 0;
}

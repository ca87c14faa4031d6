// The service names the folder and the file name of every exported file. Whatever is accepted must lie inside
// the exporter's folder and be reported relative to it.
#include <string>

#include "exporters/export_target.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = nolvo::fuzz::SplitInput(data, size, 2);
  const std::string root = "/srv/export";
  auto target = nolvo::exporters::ResolveExportTarget(root, parts[0], parts[1]);
  if (!target) return 0;
  NOLVO_FUZZ_CHECK(target->file.starts_with(root + "/"));
  NOLVO_FUZZ_CHECK(target->folder == root || target->folder.starts_with(root + "/"));
  NOLVO_FUZZ_CHECK(target->file.starts_with(target->folder + "/"));
  NOLVO_FUZZ_CHECK(target->file.size() > target->folder.size() + 1);
  NOLVO_FUZZ_CHECK(!target->reportedPath.empty() && target->reportedPath.front() != '/');
  NOLVO_FUZZ_CHECK(target->file == root + "/" + target->reportedPath);
  // No element climbs out: "..", and "." too, are gone after resolution.
  const std::string path = "/" + target->reportedPath + "/";
  NOLVO_FUZZ_CHECK(path.find("/../") == std::string::npos);
  NOLVO_FUZZ_CHECK(path.find("/./") == std::string::npos);
  NOLVO_FUZZ_CHECK(path.find("//") == std::string::npos);
  NOLVO_FUZZ_CHECK(target->file.find('\0') == std::string::npos);
  return 0;
}

/*
 * Turns a task snapshot into an export plan: the JSON documents for the client and, beside them,
 * the bytes behind the links it generates. BuildExport takes the project's template if there is
 * one and the built-in layout otherwise, and both build their entries through FileEntry. A
 * generated link ends in the file's position in ExportPlan::files, so it has to be made just
 * before that file is appended. A file without bytes is stored as null to keep its position, so
 * that later links stay right.
 */
#include "export_builder.h"

#include <fmt/format.h>

namespace nolvo::cloudsim {
namespace {

using nlohmann::json;

std::string StemOf(const std::string& fileName) {
  const auto dot = fileName.rfind('.');
  // Only the last extension goes: "a.tar.gz" gives "a.tar". A leading dot does not start an
  // extension, so ".profile" stays whole instead of giving an empty stem.
  return dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
}

// File names come from the client's tags; keep them to one path element so the default layout stays inside the
// exporter's folder. (A template may deliberately do otherwise.)
std::string OnePathElement(std::string text, const std::string& fallback) {
  for (char& c : text) {
    if (c == '/' || c == '\\') c = '_';
  }
  // Separators are already replaced ("a/b" is now "a_b"), so only whole names that are empty or
  // mean a directory are left to catch.
  if (text.empty() || text == "." || text == "..") return fallback;
  return text;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value containing its own placeholder is not
  // expanded again and the loop ends. The text searched for must not be empty.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

struct Placeholders {
  std::vector<std::pair<std::string, std::string>> values;

  std::string Fill(std::string text) const {
    for (const auto& [key, value] : values) text = ReplaceAll(std::move(text), key, value);
    return text;
  }
};

Placeholders PlaceholdersFor(const TaskSnapshot& task) {
  return {{
      {"{task_id_long}", task.id.Long()},
      {"{task_id}", task.id.Short()},
      {"{project_id}", task.project.key},
      {"{file_name}", task.upload.fileName},
      {"{stem}", StemOf(task.upload.fileName)},
      {"{size}", std::to_string(task.upload.size)},
      {"{sha256}", task.upload.sha256},
  }};
}

json FileEntry(std::string folder, std::string filename, std::string source, std::string content, std::string url) {
  return {{"folder", std::move(folder)},
          {"filename", std::move(filename)},
          {"source", std::move(source)},
          {"content", std::move(content)},
          {"url", std::move(url)}};
}

// On null, DefaultExport leaves the file out, while TemplateExport still lists it with its link
// and stores the null.
ServedFile OriginalBytes(const TaskSnapshot& task) {
  if (!task.upload.contentComplete || task.upload.keptBytes == nullptr) return nullptr;
  return task.upload.keptBytes;
}

ExportPlan DefaultExport(const TaskSnapshot& task) {
  const std::string fileName = OnePathElement(task.upload.fileName, task.id.Short() + ".bin");
  const std::string stem = OnePathElement(StemOf(task.upload.fileName), task.id.Short());
  // Starting from an object makes an upload without tags show {} and not null.
  json tags = json::object();
  for (const auto& [key, value] : task.upload.tags) tags[key] = value;
  const json summary = {{"task_id", task.id.Short()},     {"project_id", task.project.key},
                        {"file_name", task.upload.fileName}, {"size", task.upload.size},
                        {"sha256", task.upload.sha256},     {"tags", std::move(tags)}};

  ExportPlan plan;
  json files = json::array();
  files.push_back(FileEntry(stem, stem + ".json", "content", summary.dump(2) + "\n", ""));
  if (ServedFile original = OriginalBytes(task)) {
    files.push_back(FileEntry(stem + "/original", fileName, "url", "", ExportFilePath(task.id, plan.files.size())));
    plan.files.push_back(task.outcome == TaskOutcome::BrokenExport ? nullptr : std::move(original));
  }
  plan.documents.push_back({{"files", std::move(files)}});
  return plan;
}

// A missing member and one that is not a string both read as empty. A template file without
// "source" therefore does not count as "content" and is served if it has no "url" either.
std::string StringMember(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ExportPlan TemplateExport(const TaskSnapshot& task, const json& exportTemplate) {
  const Placeholders placeholders = PlaceholdersFor(task);
  ExportPlan plan;
  for (const json& document : exportTemplate["documents"]) {
    json files = json::array();
    for (const json& file : document.value("files", json::array())) {
      const std::string source = placeholders.Fill(StringMember(file, "source"));
      const std::string rawContent = StringMember(file, "content");
      std::string content = placeholders.Fill(rawContent);
      std::string url = placeholders.Fill(StringMember(file, "url"));
      if (source != "content" && url.empty()) {
        url = ExportFilePath(task.id, plan.files.size());
        // The unfilled text is compared, so that an upload named "{original}" cannot turn a
        // "{file_name}" content into the uploaded bytes. Only the exact text counts; with anything
        // around it, it is served literally.
        ServedFile served = rawContent == "{original}" ? OriginalBytes(task)
                                                       : std::make_shared<const std::string>(std::move(content));
        plan.files.push_back(task.outcome == TaskOutcome::BrokenExport ? nullptr : std::move(served));
        // Needed after both branches: the text has either been moved from or still reads
        // "{original}".
        content.clear();
      }
      files.push_back(FileEntry(placeholders.Fill(StringMember(file, "folder")),
                                placeholders.Fill(StringMember(file, "filename")), source, std::move(content),
                                std::move(url)));
    }
    plan.documents.push_back({{"files", std::move(files)}});
  }
  return plan;
}

}  // namespace

std::string ExportFilePath(const SimId& taskId, std::size_t index) {
  return fmt::format("/exports/{}/{}", taskId.Short(), index);
}

ExportPlan BuildExport(const TaskSnapshot& task) {
  if (task.project.exportTemplate) return TemplateExport(task, *task.project.exportTemplate);
  return DefaultExport(task);
}

}  // namespace nolvo::cloudsim

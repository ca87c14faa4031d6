/*
 * Each function builds its object at its first call, the getter from the pattern list, and returns
 * a reference to it.
 */
#include "triggers/supported_files.h"

namespace nolvo::triggers {

const std::vector<std::string>& SupportedFilePatterns() {
  static const std::vector<std::string> patterns = {
      "*.pdf",  "*.doc", "*.docx", "*.docm", "*.rtf",  "*.jpg", "*.jpeg", "*.tiff", "*.tif", "*.png", "*.xlsx", "*.xls",
      "*.xlsm", "*.ods", "*.csv",  "*.pptx", "*.pptm", "*.ppt", "*.odp",  "*.txt",  "*.msg", "*.eml", "*.zip",
  };
  return patterns;
}

const fs::FolderFilesGetter& SupportedFiles() {
  // Threads that race here wait for one initialisation, which builds the patterns first.
  static const fs::FolderFilesGetter getter(SupportedFilePatterns());
  return getter;
}

}  // namespace nolvo::triggers

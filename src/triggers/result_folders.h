// The layout of a watched folder: new files at the top, "processing" for files whose task is under way, and
// one folder per outcome ("completed", "failed", "canceled", "timed-out"). A file keeps its name throughout.
#pragma once

#include <string>
#include <string_view>

#include "logging/logger.h"
#include "domain/records.h"
#include "util/error.h"

namespace nolvo::triggers {

inline constexpr std::string_view kProcessingFolder = "processing";
inline constexpr std::string_view kCompletedFolder = "completed";
inline constexpr std::string_view kFailedFolder = "failed";
inline constexpr std::string_view kCanceledFolder = "canceled";
inline constexpr std::string_view kTimedOutFolder = "timed-out";

// The outcome folder of a final task state ("cancelled" -> "canceled"); the error "unknown state" otherwise.
Result<std::string> getSubfolderForState(std::string_view state);

// The folder that holds `path` (cleaned).
std::string FolderOf(std::string_view path);

// Creates `targetFolder` (and missing parents, 0755) and moves the file into it under its own name;
// returns the target folder.
Result<std::string> moveFileToSubFolder(const std::string& source, const std::string& targetFolder);

// Moves the file into the "processing" subfolder of the folder that holds it, creating the subfolder when it is
// missing; returns the subfolder's path.
Result<std::string> moveFileToProcessingSubFolder(const std::string& path);

// Creates the five subfolders of the trigger's folder that are missing (one level, 0755), in the order
// "processing", "timed-out", "failed", "canceled", "completed"; returns whether it created any.
Result<bool> CreateTriggerSubfolders(const logging::Logger& logger, const domain::Trigger& trigger);

}  // namespace nolvo::triggers

// The discovery loop of one trigger agent: every five seconds it lists the watched folder's files of the
// supported types and records each new one as "pending" in the file task state store; a PDF only once its
// end-of-file marker is there. It uploads nothing (the agent's task creator does). Runs on the agent's watcher
// thread; the pass may also be called directly (tests).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "fs/pdf_eof.h"
#include "logging/logger.h"
#include "triggers/ports.h"
#include "triggers/shared_trigger.h"
#include "triggers/unmovable_files.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::triggers {

struct DirectoryWatcherOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(5);
};

class DirectoryWatcher {
 public:
  // `folder` is the folder the agent locked (the record's folder when the agent was built); `logger` is the
  // application's logger, without the agent's fields.
  DirectoryWatcher(logging::Logger logger, std::shared_ptr<SharedTrigger> trigger, std::string folder,
                   std::shared_ptr<PendingFileRecorder> store, std::shared_ptr<UnmovableFiles> unmovable,
                   DirectoryWatcherOptions options = {});

  // Runs passes until `ctx` is cancelled; an unexpected failure of the loop itself ends it for good.
  void AddPendingFilesToStoreOnceContinuously(const Context& ctx) const;
  // One pass over the folder.
  Status AddPendingFilesToStoreOnce(const Context& ctx) const;
  // The decision about one listed file.
  void processPendingFile(const std::string& path) const;

 private:
  logging::Logger logger_;
  std::shared_ptr<SharedTrigger> trigger_;
  std::string folder_;
  std::shared_ptr<PendingFileRecorder> store_;
  std::shared_ptr<UnmovableFiles> unmovable_;
  DirectoryWatcherOptions options_;
  fs::FileEOFMarkerValidator eofValidator_;
};

}  // namespace nolvo::triggers

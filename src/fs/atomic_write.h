// Whole-file replacement that a crash can never leave half done: the bytes go to a new file in the target's
// folder, which is flushed to disk and then renamed over the target. Readers see either the old content or the
// new, never a mix. The new file is created with `mode` (before the process's file-creation mask) from its first
// moment, so a secret file is never readable by others, not even while it is written. AtomicFileWriter does
// the same for content that arrives in pieces (a download streamed into the temporary file); one writer is used
// by one thread at a time. Any thread may call WriteFileAtomically.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "util/error.h"

namespace nolvo::fs {

// Replaces the file at `path` by `bytes`. On failure the previous file is untouched and no temporary file
// remains; the error carries the system's reason (for example "Permission denied").
Status WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

// A replacement of `path` written piece by piece into a temporary file beside it. Commit() makes it the file at
// `path`; a writer destroyed without a successful Commit() removes its temporary file and leaves `path` as it was.
class AtomicFileWriter final {
 public:
  static Result<std::shared_ptr<AtomicFileWriter>> Create(const std::string& path, mode_t mode);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  Status Write(std::string_view bytes);
  // Drops everything written so far.
  Status Reset();
  // Flushes the content to disk and renames it over the target.
  Status Commit();

 private:
  AtomicFileWriter(std::string path, std::string temp, int fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}
  Status Discard(std::string_view op, int err);

  std::string path_;
  std::string temp_;
  int fd_;
  bool committed_ = false;
};

}  // namespace nolvo::fs

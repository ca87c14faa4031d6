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

#include "fs/beneath.h"
#include "util/error.h"

namespace nolvo::fs {

// Replaces the file at `path` by `bytes`. On failure the previous file is untouched and no temporary file
// remains; the error carries the system's reason (for example "Permission denied").
Status WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);
// The same for the file `name` (one path element) of an open folder below a bound folder (see beneath.h): the
// temporary file is created and renamed through the folder's descriptor, so no link is followed, and its name is
// short and of fixed length, so a target name of any legal length can be written.
Status WriteFileAtomicallyIn(const FolderBeneath& folder, const std::string& name, std::string_view bytes, mode_t mode);

// Whether `name` is one of the temporary names WriteFileAtomicallyIn and AtomicFileWriter::CreateIn give:
// ".nolvo-", eight of [a-z0-9], ".tmp".
bool IsShortTemporaryName(std::string_view name);

// Removes the regular files with a temporary name (IsShortTemporaryName) that a killed writer left in `root`
// and every folder below it, at most `depth` levels down; links are never followed and no other file is touched.
// Only for folders where no writer is under way. Returns how many were removed; folders that cannot be read are
// passed over.
Result<int> RemoveLeftTemporaryFiles(const std::string& root, int depth = 32);

// A replacement of `path` written piece by piece into a temporary file beside it. Commit() makes it the file at
// `path`; a writer destroyed without a successful Commit() removes its temporary file and leaves `path` as it was.
class AtomicFileWriter final {
 public:
  static Result<std::shared_ptr<AtomicFileWriter>> Create(const std::string& path, mode_t mode);
  // A replacement of the file `name` of `folder`, written as WriteFileAtomicallyIn writes.
  static Result<std::shared_ptr<AtomicFileWriter>> CreateIn(const FolderBeneath& folder, const std::string& name,
                                                            mode_t mode);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  Status Write(std::string_view bytes);
  // Drops everything written so far.
  Status Reset();
  // Flushes the content to disk and renames it over the target.
  Status Commit();

 private:
  // `dirFd` is the folder that `target` and `temp` are relative to (owned), or AT_FDCWD for full paths.
  AtomicFileWriter(std::string path, int dirFd, std::string target, std::string temp, int fd)
      : path_(std::move(path)), dirFd_(dirFd), target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  Status Discard(std::string_view op, int err);

  std::string path_;  // the target's full path, for messages
  int dirFd_;
  std::string target_;
  std::string temp_;
  int fd_;
  bool committed_ = false;
};

}  // namespace nolvo::fs

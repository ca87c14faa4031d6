// When a file in a watched folder is whole enough to be uploaded: its size and modification time stayed the same
// at two looks at least `settle` apart, and a PDF ends with its end-of-file marker. On a local disk the looks are
// plain stats. On a file system that may show a file's attributes old for a while (a network share or FUSE, told
// apart by statfs), each look opens the file and asks the file system itself for them (fs::FreshLookAt), since a
// stale size would stay the same at both looks of a file that is still growing on the server.
//
// What the rule saw of a file when it settled is kept for the upload, which sends exactly those bytes
// (ioutils::FileStream::Open with `seen`). A file that changed while it was uploaded must settle again before its
// next upload (LookAgain). Any thread may call these.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "fs/folder_files.h"
#include "fs/pdf_eof.h"
#include "ioutils/byte_stream.h"
#include "util/clock.h"
#include "util/error.h"

namespace nolvo::triggers {

class FileReadiness {
 public:
  enum class Verdict { Changing, NoEndMarker, Ready };

  // `settle` zero takes a file at its first look.
  explicit FileReadiness(std::chrono::nanoseconds settle = std::chrono::seconds(3), Clock clock = {})
      : settle_(settle), clock_(std::move(clock)) {}

  // The rule for the listed file at this look; an error when a PDF's end could not be read.
  Result<Verdict> Check(const std::string& path);
  // Whether the file has looked the same for the settle time; notes what it saw.
  bool HasSettled(const std::string& path);

  // What the rule saw when the file last settled, handed over once.
  std::optional<ioutils::FileStream::Seen> TakeSeen(const std::string& path);
  // The file changed under its upload: it must settle again, from this look on.
  void LookAgain(const std::string& path);
  // Whether the file must settle again before it is uploaded.
  bool MustSettleAgain(const std::string& path) const;
  std::chrono::nanoseconds Settle() const { return settle_; }
  // The earliest time after `now` at which a file still being looked at is due for its next look (the settle
  // time after its last change was seen); none when no file is. Looks already due are left out: their files were
  // not decided about at the last look (pending, say), so another look would not settle them either.
  std::optional<std::chrono::steady_clock::time_point> NextLookDueAfter(std::chrono::steady_clock::time_point now) const;

  // Drops what is noted of files that the listing no longer has.
  void ForgetUnlisted(const fs::FolderListing& listing);

 private:
  struct Look {
    std::int64_t size = -1;
    std::int64_t mtimeNanos = 0;
    std::chrono::steady_clock::time_point since;
    bool settleAgain = false;
  };
  // The file's size and modification time, past any attribute cache of its file system.
  static std::optional<ioutils::FileStream::Seen> LookAt(const std::string& path);

  std::chrono::nanoseconds settle_;
  Clock clock_;
  fs::FileEOFMarkerValidator eofValidator_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Look> looks_;
  std::unordered_map<std::string, ioutils::FileStream::Seen> seen_;
};

}  // namespace nolvo::triggers

/*
 * Appends log lines to a file and renames it to a backup once the next line would not fit. The
 * file is opened lazily by the first Write, which goes through OpenExisting; later calls rotate as
 * size_ demands. The descriptor and size_ are used under mu_, while a separate mutex and condition
 * variable pass prune requests to the background thread. Deleting old backups therefore does not
 * hold up writers.
 */
#include "logging/rotating_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "util/time.h"

namespace nolvo::logging {

namespace fs = std::filesystem;

namespace {

// Reads errno, so call it directly after the failing system call.
Error SysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// Missing folders above the log file are created with mode 0744, outermost first.
void CreateMissingDirs(const fs::path& dir) {
  std::error_code ec;
  // The recursion ends at an empty path or an existing folder: for "/a/b" with only "/" present,
  // "/a" is made before "/a/b".
  if (dir.empty() || fs::exists(dir, ec)) return;
  CreateMissingDirs(dir.parent_path());
  ::mkdir(dir.c_str(), 0744);
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(Options options) : opts_(std::move(options)) {
  const fs::path p(opts_.path);
  dir_ = p.parent_path().string();
  stem_ = p.stem().string();
  ext_ = p.extension().string();
  // Started last, when the path parts that PruneBackups reads are set.
  pruner_ = std::jthread([this](std::stop_token st) { PrunerLoop(st); });
}

RotatingFileWriter::~RotatingFileWriter() {
  pruner_.request_stop();
  pruneCv_.notify_all();
  if (pruner_.joinable()) pruner_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFileWriter::BackupPath(const Time& t) const {
  const std::string name = stem_ + "-" + FormatBackupStamp(t) + ext_;
  return dir_.empty() ? name : (fs::path(dir_) / name).string();
}

Status RotatingFileWriter::OpenExisting(std::size_t nextLine) {
  struct stat st {};
  if (::stat(opts_.path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(SysError("error getting log file info"));
    return OpenNew(0644);
  }
  // Stricter than the check in Write: with a limit of 100, a file of 60 found at opening is
  // rotated for a line of 40, while an already open one still takes it.
  if (st.st_size + static_cast<std::int64_t>(nextLine) >= opts_.maxBytes) return Rotate();
  fd_ = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return OpenNew(0644);
  size_ = st.st_size;
  return Ok();
}

Status RotatingFileWriter::OpenNew(int mode) {
  if (!dir_.empty()) CreateMissingDirs(dir_);
  fd_ = ::open(opts_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd_ < 0) return Fail(SysError("can't open new logfile"));
  // The file-creation mask must not narrow the mode a rotated file had.
  ::fchmod(fd_, mode);
  size_ = 0;
  return Ok();
}

Status RotatingFileWriter::Rotate() {
  int mode = 0644;
  struct stat st {};
  if (::stat(opts_.path.c_str(), &st) == 0) {
    // Keeps the permission bits and drops the file type, so 0100640 gives the new file 0640.
    mode = st.st_mode & 07777;
    if (fd_ >= 0) {
      ::close(fd_);
      // If the rename below fails, the next Write sees no open file and starts again from
      // OpenExisting.
      fd_ = -1;
    }
    if (::rename(opts_.path.c_str(), BackupPath(opts_.clock.Now()).c_str()) != 0) return Fail(SysError("can't rename log file"));
  }
  auto opened = OpenNew(mode);
  RequestPrune();
  return opened;
}

Status RotatingFileWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  const auto len = static_cast<std::int64_t>(line.size());
  // Checked before any rotation, because a line over the limit would not fit even into an empty
  // file.
  if (len > opts_.maxBytes) return Fail("write length {} exceeds maximum file size {}", len, opts_.maxBytes);
  if (fd_ < 0) {
    // An existing file that this line would fill up is rotated first.
    const bool firstOpen = !openedOnce_;
    openedOnce_ = true;
    if (auto s = OpenExisting(line.size()); !s) return s;
    if (firstOpen) RequestPrune();
  } else if (size_ + len > opts_.maxBytes) {
    if (auto s = Rotate(); !s) return s;
  }
  std::size_t done = 0;
  // write may accept only part of the line, so the loop resumes after the bytes taken; EINTR just
  // repeats the call.
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write error"));
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += len;
  return Ok();
}

void RotatingFileWriter::PruneBackups() {
  const Time cutoff = opts_.clock.Now().Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.maxAge));
  const std::string prefix = stem_ + "-";
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(dir_.empty() ? "." : dir_, ec)) {
    const std::string name = entry.path().filename().string();
    // For "agent-" and ".log" a name needs more than 10 characters, which leaves a stamp of at
    // least one and keeps the subtraction below from wrapping.
    if (name.size() <= prefix.size() + ext_.size() || !name.starts_with(prefix) || !name.ends_with(ext_)) continue;
    const auto stamp = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - ext_.size());
    const auto when = ParseBackupStamp(stamp);
    // Names whose middle is not a stamp are kept, as is a backup dated exactly at the cutoff.
    if (!when || !(*when < cutoff)) continue;
    std::error_code rmErr;
    fs::remove(entry.path(), rmErr);
  }
}

void RotatingFileWriter::RequestPrune() {
  {
    std::lock_guard lock(pruneMu_);
    // A flag, not a count: requests made before the pruner wakes merge into one pass.
    pruneRequested_ = true;
  }
  pruneCv_.notify_all();
}

void RotatingFileWriter::WaitForPruner() {
  std::unique_lock lock(pruneMu_);
  // Both flags are needed, since pruneRequested_ is already cleared while a pass is running.
  pruneCv_.wait(lock, [&] { return !pruneRequested_ && !pruning_; });
}

void RotatingFileWriter::PrunerLoop(std::stop_token stop) {
  std::unique_lock lock(pruneMu_);
  while (true) {
    pruneCv_.wait(lock, stop, [&] { return pruneRequested_; });
    // A stop wins over a request still pending.
    if (stop.stop_requested()) return;
    pruneRequested_ = false;
    pruning_ = true;
    // Released during the directory scan, so that RequestPrune, called from Write with mu_ held,
    // does not wait for it.
    lock.unlock();
    PruneBackups();
    lock.lock();
    pruning_ = false;
    pruneCv_.notify_all();
  }
}

}  // namespace nolvo::logging

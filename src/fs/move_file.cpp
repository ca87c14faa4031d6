#include "fs/move_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fs/os_error.h"
#include "fs/regular_file.h"

namespace nolvo::fs {

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Copies everything from `in` to `out`; returns 0 or the errno of the failing call.
int CopyAll(int in, int out) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += put;
    }
  }
}

}  // namespace

Status MoveFile(const std::string& source, const std::string& destination) {
  if (::rename(source.c_str(), destination.c_str()) == 0) return Ok();
  // The rename's own error is not reported: a rename across file systems fails, and copying is the answer.

  // The copy reads the source, which lies in a folder others may write to: a link is not followed, and a FIFO or
  // device is neither waited on nor read.
  auto opened = OpenRegularFile(source);
  if (!opened) return Fail(Error::Wrap("couldn't open source file", opened.error()));
  FileDescriptor in(*opened);

  FileDescriptor out(::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return Fail("Couldn't open destination file: {}", PathError("open", destination, errno).Text());

  if (const int err = CopyAll(in.get(), out.get()); err != 0) {
    return Fail("Writing to destination file failed: {}", ErrnoText(err));
  }
  if (::fsync(out.get()) != 0) return Fail("Flushing destination file to disk error: {}", ErrnoText(errno));

  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return Fail("Stat error: {}", PathError("stat", source, errno).Text());
  if (::fchmod(out.get(), info.st_mode & 07777) != 0) {
    return Fail("Chmod error: {}", PathError("chmod", destination, errno).Text());
  }
  if (::unlink(source.c_str()) != 0) {
    return Fail("Failed removing source file: {}", PathError("remove", source, errno).Text());
  }
  return Ok();
}

}  // namespace nolvo::fs

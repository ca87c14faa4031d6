/*
 * Feeds bodies from memory or from an open file, and for files checks that the bytes handed out
 * are those of the file first seen. Open records the file's identity; each Read adds its bytes to
 * a digest and holds the running length against that identity, which is looked up again at the end
 * of a pass. The first pass to reach its end leaves its length and checksum for later passes to
 * match. Rewind begins such a pass with a fresh digest.
 */
#include "ioutils/byte_stream.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/os_error.h"

namespace nolvo::ioutils {

MemoryStream::MemoryStream(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}

// A null pointer becomes an empty string, so Read and Unread can dereference bytes_ unchecked.
MemoryStream::MemoryStream(SharedBytes bytes)
    : bytes_(bytes ? std::move(bytes) : std::make_shared<const std::string>()) {}

Result<std::size_t> MemoryStream::Read(std::span<char> buffer) {
  // position_ never passes the size, so the subtraction cannot wrap; at the end n is 0.
  const std::size_t n = std::min(buffer.size(), bytes_->size() - position_);
  std::memcpy(buffer.data(), bytes_->data() + position_, n);
  position_ += n;
  return n;
}

SharedBytes MemoryStream::Unread() const {
  // With nothing consumed the buffer itself is shared; otherwise the tail is copied.
  if (position_ == 0) return bytes_;
  return std::make_shared<const std::string>(bytes_->substr(position_));
}

Result<FileStream::Identity> FileStream::Stat(int fd, const std::string& path) {
  auto look = fs::FreshLookAt(fd, path);
  if (!look) return Fail("stat {}: {}", path, std::strerror(fs::ErrnoOf(look.error())));
  return *look;
}

namespace {
Error Changed(const std::string& path) { return Error::Wrap("read " + path, ErrFileChanged); }
}  // namespace

Result<std::shared_ptr<FileStream>> FileStream::Open(const std::string& path, std::optional<Seen> seen) {
  // Only a regular file is sent: a symbolic link is not followed, and a FIFO or device is neither waited on at
  // the open (O_NONBLOCK) nor read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail("open {}: {}", path, std::strerror(errno));
  auto identity = Stat(fd, path);
  // No FileStream owns the descriptor yet, so each failing path from here on closes it itself.
  if (!identity) {
    ::close(fd);
    return Fail(identity.error());
  }
  if (!identity->regular) {
    ::close(fd);
    return Fail("open {}: not a regular file", path);
  }
  if (seen && (seen->size != identity->size || seen->mtimeNs != identity->mtimeNs)) {
    ::close(fd);
    return Fail(Changed(path));
  }
  // The file is read once front to back per attempt; the kernel may read ahead generously.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::shared_ptr<FileStream>(new FileStream(fd, path, *identity));
}

Status FileStream::Rewind() {
  if (fd_ < 0) return Fail("read {}: file already closed", path_);
  auto now = Stat(fd_, path_);
  if (!now) return Fail(now.error());
  if (!(*now == identity_)) return Fail(Changed(path_));
  if (::lseek(fd_, 0, SEEK_SET) != 0) return Fail("seek {}: {}", path_, std::strerror(errno));
  // A pass cut short (the transfer failed midway) is not a reference; the next pass may become the first.
  pass_ = Digest{};
  return Ok();
}

FileStream::~FileStream() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL, kPrime2 = 0xC2B2AE3D27D4EB4FULL;
std::uint64_t Mix(std::uint64_t hash, std::uint64_t word) {
  hash ^= word * kPrime2;
  hash = (hash << 31) | (hash >> 33);
  return hash * kPrime1;
}
}  // namespace

void FileStream::Digest::Add(const char* data, std::size_t n) {
  std::size_t i = 0;
  // Whole words when the pass is at a word boundary; bytes while filling a partial word.
  while (i < n) {
    // Adding 3 bytes and then 13 puts the first 3 into pending, completes that word with 5 more,
    // and takes the last 8 as one word. On a little-endian machine both paths build the same word,
    // so the split does not show in the hash.
    if (length % 8 == 0 && n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      hash = Mix(hash, word);
      i += 8;
      length += 8;
      continue;
    }
    pending |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * (length % 8));
    ++i;
    if (++length % 8 == 0) {
      hash = Mix(hash, pending);
      pending = 0;
    }
  }
}

// The length is mixed in because pending alone cannot tell "ab" from "ab" followed by a zero byte.
std::uint64_t FileStream::Digest::Final() const { return Mix(Mix(hash, pending), length); }

Result<std::size_t> FileStream::Read(std::span<char> buffer) {
  if (fd_ < 0) return Fail("read {}: file already closed", path_);
  ssize_t n = 0;
  while (true) {
    n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) break;
    if (errno != EINTR) return Fail("read {}: {}", path_, std::strerror(errno));
  }
  // The buffer must not be empty: a count of 0 is taken as the end of the file.
  pass_.Add(buffer.data(), static_cast<std::size_t>(n));
  const bool atEnd = n == 0;
  // Checked before returning, so surplus bytes are not reported to the caller: with a size of 10,
  // reads of 8 and 4 fail at the second.
  if (pass_.length > static_cast<std::uint64_t>(identity_.size)) return Fail(Changed(path_));
  if (atEnd) {
    if (auto whole = CheckEnd(); !whole) return Fail(whole.error());
  }
  if (firstPassDone_ && (pass_.length > firstLength_ || (atEnd && pass_.Final() != firstChecksum_))) {
    return Fail(Changed(path_));
  }
  if (atEnd && !firstPassDone_) {
    firstPassDone_ = true;
    firstLength_ = pass_.length;
    firstChecksum_ = pass_.Final();
  }
  return static_cast<std::size_t>(n);
}

Status FileStream::CheckEnd() {
  if (pass_.length != static_cast<std::uint64_t>(identity_.size)) return Fail(Changed(path_));
  auto now = Stat(fd_, path_);
  if (!now) return Fail(now.error());
  if (!(*now == identity_)) return Fail(Changed(path_));
  return Ok();
}

Status FileStream::Close() {
  if (fd_ < 0) return Ok();
  // Forgotten before closing, so that neither a second Close nor the destructor closes a number
  // the system may have reused.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return Fail("close {}: {}", path_, std::strerror(errno));
  return Ok();
}

}  // namespace nolvo::ioutils

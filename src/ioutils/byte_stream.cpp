#include "ioutils/byte_stream.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace nolvo::ioutils {

MemoryStream::MemoryStream(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}

MemoryStream::MemoryStream(SharedBytes bytes)
    : bytes_(bytes ? std::move(bytes) : std::make_shared<const std::string>()) {}

Result<std::size_t> MemoryStream::Read(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), bytes_->size() - position_);
  std::memcpy(buffer.data(), bytes_->data() + position_, n);
  position_ += n;
  return n;
}

SharedBytes MemoryStream::Unread() const {
  if (position_ == 0) return bytes_;
  return std::make_shared<const std::string>(bytes_->substr(position_));
}

Result<std::shared_ptr<FileStream>> FileStream::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open {}: {}", path, std::strerror(errno));
  return std::shared_ptr<FileStream>(new FileStream(fd, path));
}

FileStream::~FileStream() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileStream::Read(std::span<char> buffer) {
  if (fd_ < 0) return Fail("read {}: file already closed", path_);
  while (true) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail("read {}: {}", path_, std::strerror(errno));
  }
}

Status FileStream::Close() {
  if (fd_ < 0) return Ok();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return Fail("close {}: {}", path_, std::strerror(errno));
  return Ok();
}

}  // namespace nolvo::ioutils

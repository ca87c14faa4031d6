// Byte streams for request and response bodies: a source that is read once, front to back, and then closed.
// A body may be an in-memory buffer (MemoryStream) or an open file (FileStream, for uploads). One stream is
// used by one call at a time; it is not safe to read it from two threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "util/error.h"

namespace nolvo::ioutils {

// Bytes shared between the readers that replay them (the retrying layer re-sends the same body).
using SharedBytes = std::shared_ptr<const std::string>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to buffer.size() bytes; 0 means the end was reached.
  virtual Result<std::size_t> Read(std::span<char> buffer) = 0;
  // Releases what the stream holds; closing twice is harmless.
  virtual Status Close() = 0;
};

// A reader over bytes in memory. Closing it does nothing, so the bytes stay available.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string bytes);
  explicit MemoryStream(SharedBytes bytes);

  Result<std::size_t> Read(std::span<char> buffer) override;
  Status Close() override { return Ok(); }

  // The bytes not read yet, without consuming them.
  SharedBytes Unread() const;

 private:
  SharedBytes bytes_;
  std::size_t position_ = 0;
};

// A reader over an open file; the file is closed by Close() or at destruction.
class FileStream final : public ByteStream {
 public:
  // Opens `path` for reading.
  static Result<std::shared_ptr<FileStream>> Open(const std::string& path);
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  Result<std::size_t> Read(std::span<char> buffer) override;
  Status Close() override;
  bool IsClosed() const { return fd_ < 0; }

 private:
  FileStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace nolvo::ioutils

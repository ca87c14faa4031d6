// Byte streams for request and response bodies: a source that is read front to back, possibly started over
// for another attempt (Rewind), and then closed; and a sink that a downloaded body is written into.
// A body may be an in-memory buffer (MemoryStream) or an open file (FileStream, for uploads), so that an
// upload of any size holds only a small buffer in memory. One stream is used by one call at a time; it is not
// safe to read it from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fs/fresh_look.h"
#include "util/error.h"

namespace nolvo::ioutils {

// A file body turned out longer, shorter or otherwise changed while it was sent: the request was cut.
inline const Error ErrFileChanged = Error::Sentinel("the file changed while it was being sent");

// Bytes shared between the readers that replay them (the retrying layer re-sends the same body).
using SharedBytes = std::shared_ptr<const std::string>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to buffer.size() bytes; 0 means the end was reached.
  virtual Result<std::size_t> Read(std::span<char> buffer) = 0;
  // Releases what the stream holds; closing twice is harmless.
  virtual Status Close() = 0;
  // Whether Rewind can start the stream over; a stream that cannot is read into memory to be sent again.
  virtual bool Rewindable() const { return false; }
  // Starts the stream over at its first byte so that another attempt sends the same bytes. Fails when that
  // cannot be promised (the stream is closed, or its source changed since it was opened).
  virtual Status Rewind() { return Fail("the stream cannot be read again"); }
};

// Where a response body is written as it arrives (a download into a file).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status Write(std::string_view bytes) = 0;
  // Drops everything written so far: a new attempt writes the body again from its first byte.
  virtual Status Reset() = 0;
};

// A reader over bytes in memory. Closing it does nothing, so the bytes stay available.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string bytes);
  explicit MemoryStream(SharedBytes bytes);

  Result<std::size_t> Read(std::span<char> buffer) override;
  Status Close() override { return Ok(); }
  bool Rewindable() const override { return true; }
  Status Rewind() override {
    position_ = 0;
    return Ok();
  }

  // The bytes not read yet, without consuming them.
  SharedBytes Unread() const;

 private:
  SharedBytes bytes_;
  std::size_t position_ = 0;
};

// A reader over an open file; the file is closed by Close() or at destruction.
//
// It sends exactly the bytes of the file as it was seen: its size and times are taken at the open, afresh from
// the file system (a share's cached size would end the reads early), and must be those of `seen` when given
// (what the caller decided on). Each pass fails with ErrFileChanged as soon as it reads more bytes than that
// size, and at its end when it read fewer or the file's size or times are no longer those: the failed read ends
// the request before its body is complete, so no half or mixed file is ever taken as sent.
class FileStream final : public ByteStream {
 public:
  // What a caller saw of the file before it opened it.
  struct Seen {
    std::int64_t size = 0, mtimeNs = 0;
  };
  // Opens the regular file `path` for reading; a symbolic link, FIFO, socket, device or folder is refused. A file
  // that no longer has the size and modification time of `seen` fails with ErrFileChanged.
  static Result<std::shared_ptr<FileStream>> Open(const std::string& path, std::optional<Seen> seen = std::nullopt);
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  Result<std::size_t> Read(std::span<char> buffer) override;
  Status Close() override;
  bool Rewindable() const override { return true; }
  // The bytes of a repeated attempt must be the bytes of the first. Rewind fails when the file's size or times
  // changed since it was opened, and a read fails as soon as a repeated pass departs from the first pass's
  // length or, at its end, from the first pass's checksum (a change within the file system's time resolution),
  // so a changed file is never sent whole. A file replaced by a rename does not matter: the open file is still
  // the one that was read.
  Status Rewind() override;
  bool IsClosed() const { return fd_ < 0; }

 private:
  using Identity = fs::FileLook;
  // A running 64-bit checksum of the bytes read in one pass, independent of how the reads split them.
  struct Digest {
    std::uint64_t hash = 0x9E3779B97F4A7C15ULL, pending = 0, length = 0;
    void Add(const char* data, std::size_t n);
    std::uint64_t Final() const;
  };
  FileStream(int fd, std::string path, Identity identity) : fd_(fd), path_(std::move(path)), identity_(identity) {}
  static Result<Identity> Stat(int fd, const std::string& path);
  // The end of a pass: it read the size seen, and the file still has it and its times.
  Status CheckEnd();

  int fd_;
  std::string path_;
  Identity identity_;
  Digest pass_;
  // The first complete pass: what every later pass must match.
  bool firstPassDone_ = false;
  std::uint64_t firstLength_ = 0, firstChecksum_ = 0;
};

}  // namespace nolvo::ioutils

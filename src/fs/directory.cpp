/*
 * Answers whether a path exists and creates folders with their parents, by way of stat and mkdir.
 * CreateDir leaves the work to the recursive MakeDirAll and looks up the user's name only after a
 * failure, to put it in the message.
 */
#include "fs/directory.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fs/os_error.h"

namespace nolvo::fs {

namespace {

Result<std::string> CurrentUserName() {
  const uid_t uid = ::getuid();
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  const int rc = ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found);
  // getpwuid_r returns its error code instead of setting errno; 0 with a null result means that
  // the user has no entry.
  if (rc != 0) return Fail("user: lookup userid {}: {}", uid, ErrnoText(rc));
  if (found == nullptr) return Fail("user: unknown userid {}", uid);
  return std::string(found->pw_name);
}

// mkdir with every missing parent; an existing folder anywhere on the way is fine.
Status MakeDirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const auto slash = parent.rfind('/');
  // The recursion ends at a leading slash or a bare name: "/a/b/" is trimmed to "/a/b" and asks
  // for "/a", which has no further parent to make.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MakeDirAll(parent.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

}  // namespace

Result<bool> DirectoryOrFileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // stat follows links, so a link whose target is missing counts as not existing.
  if (errno == ENOENT) return false;
  return Fail(PathError("stat", path, errno));
}

Status CreateDir(const std::string& path, mode_t mode) {
  auto made = MakeDirAll(path, mode);
  if (made) return Ok();
  auto user = CurrentUserName();
  if (!user) return Fail(user.error());
  return Wrapf(made.error(), "could not create folder '{}' - please check user '{}' has write permissions", path,
               *user);
}

}  // namespace nolvo::fs

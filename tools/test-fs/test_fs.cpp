// nolvo-test-fs: a pass-through FUSE file system over a folder, for tests that need a real network-share-like
// mount on one machine. Everything is forwarded to the backing folder. What makes it useful is what the test does
// to it from outside, as happens to real shares:
//   - stale attributes: mounted with "-o attr_timeout=20", the kernel keeps a file's size and time for 20 s while
//     the backing file grows, as sshfs and NFS clients do;
//   - hung: SIGSTOP to this process holds every call on the mount until SIGCONT;
//   - dead: SIGKILL leaves the mount answering "Transport endpoint is not connected";
//   - unmounted lazily: "fusermount3 -uz" leaves the bare mount point.
//
// Usage: nolvo-test-fs BACKING_FOLDER MOUNT_POINT [-f] [-o option,...]
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string g_backing;

std::string Backing(const char* path) { return g_backing + path; }

int Result(int rc) { return rc == -1 ? -errno : 0; }

void* Init(fuse_conn_info*, fuse_config* cfg) {
  // The backing folder's inode numbers, so that a test sees the same identity through the mount.
  cfg->use_ino = 1;
  // The kernel must check permissions as for a real share; the process runs the calls as itself.
  cfg->nullpath_ok = 0;
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi) return Result(::fstat(static_cast<int>(fi->fh), st));
  return Result(::lstat(Backing(path).c_str(), st));
}

int ReadLink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlink(Backing(path).c_str(), buf, size - 1);
  if (n == -1) return -errno;
  buf[n] = '\0';
  return 0;
}

int MakeNode(const char* path, mode_t mode, dev_t dev) {
  if (S_ISFIFO(mode)) return Result(::mkfifo(Backing(path).c_str(), mode));
  return Result(::mknod(Backing(path).c_str(), mode, dev));
}

int MakeDir(const char* path, mode_t mode) { return Result(::mkdir(Backing(path).c_str(), mode)); }
int Unlink(const char* path) { return Result(::unlink(Backing(path).c_str())); }
int RemoveDir(const char* path) { return Result(::rmdir(Backing(path).c_str())); }
int SymLink(const char* target, const char* path) { return Result(::symlink(target, Backing(path).c_str())); }
int Link(const char* from, const char* to) { return Result(::link(Backing(from).c_str(), Backing(to).c_str())); }

int Rename(const char* from, const char* to, unsigned int flags) {
  return Result(::renameat2(AT_FDCWD, Backing(from).c_str(), AT_FDCWD, Backing(to).c_str(), flags));
}

int ChangeMode(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi) return Result(::fchmod(static_cast<int>(fi->fh), mode));
  return Result(::chmod(Backing(path).c_str(), mode));
}

int ChangeOwner(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi) return Result(::fchown(static_cast<int>(fi->fh), uid, gid));
  return Result(::lchown(Backing(path).c_str(), uid, gid));
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi) return Result(::ftruncate(static_cast<int>(fi->fh), size));
  return Result(::truncate(Backing(path).c_str(), size));
}

int SetTimes(const char* path, const timespec tv[2], fuse_file_info* fi) {
  if (fi) return Result(::futimens(static_cast<int>(fi->fh), tv));
  return Result(::utimensat(AT_FDCWD, Backing(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int Open(const char* path, fuse_file_info* fi) {
  const int fd = ::open(Backing(path).c_str(), fi->flags);
  if (fd == -1) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::open(Backing(path).c_str(), fi->flags, mode);
  if (fd == -1) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
  return n == -1 ? -errno : static_cast<int>(n);
}

int Write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
  return n == -1 ? -errno : static_cast<int>(n);
}

int StatFs(const char* path, struct statvfs* st) { return Result(::statvfs(Backing(path).c_str(), st)); }

int Release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int Fsync(const char*, int dataOnly, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return Result(dataOnly ? ::fdatasync(fd) : ::fsync(fd));
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* dir = ::opendir(Backing(path).c_str());
  if (!dir) return -errno;
  while (dirent* entry = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buf, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  ::closedir(dir);
  return 0;
}

int Access(const char* path, int mask) { return Result(::access(Backing(path).c_str(), mask)); }

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BACKING_FOLDER MOUNT_POINT [fuse options]\n", argv[0]);
    return 2;
  }
  char* backing = ::realpath(argv[1], nullptr);
  if (!backing) {
    std::perror(argv[1]);
    return 2;
  }
  g_backing = backing;
  std::free(backing);

  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readlink = ReadLink;
  ops.mknod = MakeNode;
  ops.mkdir = MakeDir;
  ops.unlink = Unlink;
  ops.rmdir = RemoveDir;
  ops.symlink = SymLink;
  ops.link = Link;
  ops.rename = Rename;
  ops.chmod = ChangeMode;
  ops.chown = ChangeOwner;
  ops.truncate = Truncate;
  ops.utimens = SetTimes;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.readdir = ReadDir;
  ops.access = Access;

  // fuse_main sees the program name and everything after the backing folder.
  std::vector<char*> args{argv[0]};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}

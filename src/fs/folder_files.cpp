/*
 * Reads a folder's entries and keeps those whose names match a pattern. List takes raw records
 * from the kernel, asks groupsOf for the positions of the matching patterns, and stores the name
 * once in a shared buffer; GetFiles then sorts the listing and joins the paths. groupsOf compares
 * packed words when the whole pattern set is plain extensions, and otherwise folds the name and
 * goes through MatchFolded. The name index holds entry positions, so it is built on demand and
 * dropped by Sort.
 */
#include "fs/folder_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "fs/os_error.h"
#include "util/path.h"

namespace nolvo::fs {

namespace {

// A name with its extension lower-cased; empty for names that never match.
std::string FoldedName(std::string_view name) {
  // One-byte names come out empty, which MatchFolded refuses even for the pattern "*"; groupsOf
  // has the same size test, so its word path agrees.
  if (name.size() < 2) return {};
  std::string folded(name);
  const auto dot = folded.rfind('.');
  if (dot == std::string::npos) return folded;
  // The part before the last dot keeps its case: "Scan.A.PDF" becomes "Scan.A.pdf". Patterns are
  // not folded, so their extensions have to be in lower case to match.
  std::transform(folded.begin() + static_cast<std::ptrdiff_t>(dot), folded.end(),
                 folded.begin() + static_cast<std::ptrdiff_t>(dot),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return folded;
}

// Every supported pattern is "*" followed by a literal suffix; those need no backtracking.
bool IsStarSuffix(std::string_view pattern) {
  return pattern.size() >= 1 && pattern[0] == '*' && pattern.find('*', 1) == std::string_view::npos;
}

bool MatchFolded(std::string_view pattern, std::string_view folded) {
  if (folded.empty()) return false;
  if (IsStarSuffix(pattern)) {
    const std::string_view suffix = pattern.substr(1);
    if (folded.size() < suffix.size() || !folded.ends_with(suffix)) return false;
    // The star part may not contain a "/" (names never do, but the rule is the glob's).
    return folded.substr(0, folded.size() - suffix.size()).find('/') == std::string_view::npos;
  }
  return GlobMatch(pattern, folded);
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  // Only the last star needs remembering; starN is the first character it has not swallowed, and
  // after a mismatch the match resumes just past the star. With "*ab" and "aab", the second "a"
  // fails against "b", the star takes the first "a", and the rest matches.
  std::size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos && name[starN] != '/') {
      // Let the last star swallow one more character (never a separator).
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool NameMatchesPattern(std::string_view pattern, std::string_view name) {
  if (name == ".") return false;
  return MatchFolded(pattern, FoldedName(name));
}

namespace {

constexpr std::size_t kMaxWordSuffix = 8;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Up to eight bytes packed into a word; names hold no NUL, so equal words mean equal texts.
std::uint64_t Word(std::string_view text, bool lower) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = lower ? LowerAscii(text[i]) : text[i];
    // Byte 0 lands in the lowest bits, so ".txt" gives 0x7478742E. The text must not exceed eight
    // bytes, or the shift would reach the word's width; both callers check that first.
    word |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * i);
  }
  return word;
}

bool IsExtensionSuffix(std::string_view pattern) {
  if (!IsStarSuffix(pattern)) return false;
  const std::string_view suffix = pattern.substr(1);
  // A second dot is ruled out because groupsOf looks only from the name's last dot: "*.tar.gz"
  // could never equal ".gz", so it sends the getter to the general path.
  return suffix.size() >= 2 && suffix.size() <= kMaxWordSuffix && suffix[0] == '.' &&
         suffix.find_first_of("./", 1) == std::string_view::npos;
}

}  // namespace

FolderFilesGetter::FolderFilesGetter(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
  suffixesOnly_ = std::all_of(patterns_.begin(), patterns_.end(), [](const auto& p) { return IsExtensionSuffix(p); });
  if (suffixesOnly_) {
    // suffixWords_[g] belongs to patterns_[g]; groupsOf reports g as the group number, which sets
    // the listing's order.
    for (const auto& pattern : patterns_) suffixWords_.push_back(Word(std::string_view(pattern).substr(1), false));
  }
}

void FolderFilesGetter::groupsOf(std::string_view name, std::vector<std::uint32_t>& out) const {
  out.clear();
  if (name.size() < 2) return;
  if (suffixesOnly_) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || name.size() - dot > kMaxWordSuffix) return;
    // The folded name ends with the suffix exactly when its extension, lower-cased, is the suffix.
    const std::uint64_t word = Word(name.substr(dot), true);
    for (std::size_t g = 0; g < suffixWords_.size(); ++g) {
      if (suffixWords_[g] == word) out.push_back(static_cast<std::uint32_t>(g));
    }
    return;
  }
  const std::string folded = FoldedName(name);
  for (std::size_t g = 0; g < patterns_.size(); ++g) {
    if (MatchFolded(patterns_[g], folded)) out.push_back(static_cast<std::uint32_t>(g));
  }
}

bool FolderFilesGetter::Matches(std::string_view name) const {
  thread_local std::vector<std::uint32_t> groups;
  groupsOf(name, groups);
  return !groups.empty();
}

std::string FolderListing::Path(std::size_t i) const {
  const std::string_view name = Name(i);
  std::string path;
  path.reserve(prefix_.size() + name.size());
  path.append(prefix_).append(name);
  return path;
}

bool FolderListing::before(const Entry& a, const Entry& b) const {
  if (a.group != b.group) return a.group < b.group;
  // string_view compares chars as unsigned bytes, so a name starting with a non-ASCII UTF-8
  // character comes after ASCII ones.
  return std::string_view(bytes_.data() + a.offset, a.size) < std::string_view(bytes_.data() + b.offset, b.size);
}

void FolderListing::Sort() {
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) { return before(a, b); });
  slots_.clear();
}

std::vector<std::uint32_t> FolderListing::SortedPositions(const std::vector<bool>& keep) const {
  std::vector<std::uint32_t> positions;
  // `keep` needs a value for each entry. The entries stay where they are, so the name index
  // remains valid.
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    if (keep[i]) positions.push_back(i);
  }
  std::sort(positions.begin(), positions.end(),
            [this](std::uint32_t a, std::uint32_t b) { return before(entries_[a], entries_[b]); });
  return positions;
}

void FolderListing::buildIndex() const {
  // This fills a mutable member from a const method, so threads sharing a listing must not make
  // its first lookup together.
  if (!slots_.empty()) return;
  // A power of two lets the mask replace a modulo, and at least half the slots stay free, which is
  // what ends the probing here and in ForEachNamed: 9 entries get 32 slots.
  std::size_t size = 16;
  while (size < entries_.size() * 2) size *= 2;
  slots_.assign(size, kEmpty);
  const std::size_t mask = size - 1;
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    std::size_t s = std::hash<std::string_view>{}(Name(i)) & mask;
    while (slots_[s] != kEmpty) s = (s + 1) & mask;
    slots_[s] = i;
  }
}

Result<FolderListing> FolderFilesGetter::List(std::string_view folder) const {
  std::string dir(folder);
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  // The entries are read straight from the kernel into a buffer on the stack: every folder is listed every few
  // seconds, and opendir would add a stat, a flags call and a heap buffer to each listing.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  FolderListing listing;
  std::vector<std::uint32_t> groups;
  alignas(dirent64) char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("readdirent", dir, errno));
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      // Advance before the checks below, whose `continue` would otherwise read the same record
      // forever.
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      groupsOf(name, groups);
      if (groups.empty()) continue;
      // Entries hold 32-bit offsets, so a buffer past that range is an error rather than a wrapped
      // offset.
      if (listing.bytes_.size() + name.size() > UINT32_MAX) return Fail(PathError("readdirent", dir, EOVERFLOW));
      const auto offset = static_cast<std::uint32_t>(listing.bytes_.size());
      // The name views the read buffer, which the next getdents64 overwrites, so its bytes are
      // copied here, once for all its groups.
      listing.bytes_.append(name);
      for (const std::uint32_t g : groups)
        listing.entries_.push_back({offset, static_cast<std::uint32_t>(name.size()), g});
    }
  }

  // Joined like a cleaned path join: the folder is cleaned once, names hold no separator.
  listing.prefix_ = CleanPath(dir);
  // The root already ends in "/", so "a" becomes "/a" and not "//a".
  if (listing.prefix_ != "/") listing.prefix_ += '/';
  return listing;
}

Result<std::vector<std::string>> FolderFilesGetter::GetFiles(std::string_view folder) const {
  auto listing = List(folder);
  if (!listing) return Fail(listing.error());
  listing->Sort();
  std::vector<std::string> paths;
  paths.reserve(listing->Size());
  for (std::size_t i = 0; i < listing->Size(); ++i) paths.push_back(listing->Path(i));
  return paths;
}

}  // namespace nolvo::fs

/*
 * Trims a buffer to the aligned 2 MiB pages that lie wholly inside it and passes that range to
 * madvise().
 */
#include "util/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace nolvo {

void AdviseHugePages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (data == nullptr || bytes < 4 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // The start rounds up and the end down: 10 MiB from address 5 MiB gives 6 to 14 MiB.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (begin + bytes) & ~(kHugePage - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace nolvo

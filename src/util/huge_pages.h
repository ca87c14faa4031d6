// Advice for the few buffers of tens of megabytes the agent fills at once (the activity log as a list and as
// JSON text). Any thread.
#pragma once

#include <cstddef>

namespace nolvo {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge pages when they are first
// touched: filling such a buffer four kilobytes at a time, one page fault each, costs more than writing its
// contents. Call it on memory that is reserved but not yet written. Only advice: nothing happens for buffers
// under a few huge pages or where the kernel does not offer them, and the memory behaves the same either way.
void AdviseHugePages(void* data, std::size_t bytes);

}  // namespace nolvo

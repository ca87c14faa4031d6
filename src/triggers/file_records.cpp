#include "triggers/file_records.h"

namespace nolvo::triggers {

void WriteJointly(std::size_t items, bool tryTogether, const std::function<Status()>& together,
                  const std::function<Status(std::size_t)>& alone, const Written& written) {
  if (items == 0) return;
  if (tryTogether && together()) {
    for (std::size_t i = 0; i < items; ++i) written(i, Ok());
    return;
  }
  // Nothing of a failed joint write was stored, so each item is written again by itself.
  for (std::size_t i = 0; i < items; ++i) written(i, alone(i));
}

}  // namespace nolvo::triggers

/*
 * Instantiates the binding service for exporters.
 */
#include "services/exporter_service.h"

namespace nolvo::services {

// The header's extern template declaration needs this one definition.
template class BindingService<ExporterKind>;

}  // namespace nolvo::services

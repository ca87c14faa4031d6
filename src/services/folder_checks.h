// The rule that keeps the agent's own files out of its bindings: a trigger folder's files are uploaded and moved,
// an exporter folder's files are replaced, so neither may be the configuration folder (credentials, database,
// log), lie inside it, or contain it. Checked when a binding is saved and again when a saved binding is about to
// start. Any thread may call it.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace nolvo::services {

// Ok when `folder` keeps clear of `configFolder` (or either is empty); otherwise an error that names both and says
// how they meet. `what` names the binding for the message ("trigger 'Invoices'").
Status CheckClearOfConfigFolder(std::string_view what, const std::string& folder, const std::string& configFolder);

}  // namespace nolvo::services

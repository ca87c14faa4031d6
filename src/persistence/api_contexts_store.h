// The sign-in contexts (contexts.yaml in the configuration directory): which service endpoint the agent talks
// to and with which client credentials. Exactly one context is current; the agent counts as signed in when the
// current context carries credentials. The file holds a secret, so it is never readable by anyone but the owner,
// not even while it is rewritten.
//
// Any thread may call the operations; they are serialised by the store's mutex, load and save included.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/app_directory.h"
#include "domain/records.h"
#include "util/error.h"

namespace nolvo::persistence {

inline const Error ErrNoCurrentContext = Error::Sentinel("No current context");
inline const Error ErrContextNotFound = Error::Sentinel("Context not found");
inline const Error ErrContextInvalid = Error::Sentinel("Context invalid");

inline constexpr std::string_view kContextsFileName = "contexts.yaml";
inline constexpr std::string_view kLiveContextName = "live";

class APIContextsStore {
 public:
  // The store of `appDir`, with a "live" context (the build's default API base URL) added when missing and made
  // current when none is, written back to the file at once. Fails when the file cannot be read or written, or
  // when the "live" context has no URL (ErrContextInvalid).
  static Result<std::unique_ptr<APIContextsStore>> NewAPIContextsStore(config::AppDirectory appDir);

  // The stored record of the current context (ErrNoCurrentContext, ErrContextNotFound, ErrContextInvalid).
  // The pointer stays valid for the life of the store; a change made through it is not synchronised and reaches
  // the file with the next save. Prefer UpdateCurrentContext from concurrent code.
  Result<domain::APIContext*> GetCurrentContext();
  // The first context whose name equals `name` without regard to case (ErrContextNotFound, ErrContextInvalid
  // when it has no URL).
  Result<domain::APIContext*> GetContext(std::string_view name);

  // Replaces the client id and secret of the context of the same name (its URL and workflow version stay), or
  // appends the context when none has the name; then saves.
  Status AddOrUpdateContext(const domain::APIContext& context);
  Status SetCurrentContext(std::string_view name);
  Status ClearCurrentContext();

  // Changes the current context under the store's mutex and saves it.
  Status UpdateCurrentContext(const std::function<void(domain::APIContext&)>& change);

  // A copy of every context in file order (for inspection).
  std::deque<domain::APIContext> Contexts();

 private:
  explicit APIContextsStore(config::AppDirectory appDir) : appDir_(std::move(appDir)) {}

  Status ensureLoaded();
  Status loadFromFile();
  Status saveToFile();
  Status ensureLiveContext();
  Result<domain::APIContext*> getContext(std::string_view name);
  Result<domain::APIContext*> getCurrentContext();
  Status addOrUpdateContext(const domain::APIContext& context);

  config::AppDirectory appDir_;
  std::mutex mu_;
  bool loaded_ = false;
  std::string currentContextName_;
  // A deque keeps handed-out pointers valid when contexts are appended.
  std::deque<domain::APIContext> contexts_;
};

// The file's text for these contexts, in the layout earlier releases wrote.
std::string RenderContextsYaml(std::string_view currentContextName, const std::deque<domain::APIContext>& contexts);

}  // namespace nolvo::persistence

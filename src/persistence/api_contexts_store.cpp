#include "persistence/api_contexts_store.h"

#include <algorithm>
#include <cctype>

#include "fs/atomic_write.h"
#include "config/yaml_file.h"

namespace nolvo::persistence {

namespace yaml = config::yaml;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter keeps std::tolower defined for bytes above 0x7F.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Result<domain::APIContext> ReadContext(const YAML::Node& entry) {
  if (auto ok = yaml::ExpectMapping(entry, "persistence.serialisableContexts"); !ok) return Fail(ok.error());
  domain::APIContext context;
  auto name = yaml::StringField(entry, "name");
  auto url = yaml::StringField(entry, "url");
  auto id = yaml::StringField(entry, "id");
  auto secret = yaml::StringField(entry, "secret");
  auto version = yaml::IntField(entry, "workflow-version");
  // The first unreadable field in this order decides the error; the version is checked last
  // because its result has another type.
  for (const auto* field : {&name, &url, &id, &secret}) {
    if (!*field) return Fail(field->error());
  }
  if (!version) return Fail(version.error());
  context.Name = name->value_or("");
  // A missing url is accepted here as "" and only turns into ErrContextInvalid when getContext
  // finds the entry.
  context.URL = url->value_or("");
  context.ClientID = id->value_or("");
  context.ClientSecret = secret->value_or("");
  context.WorkflowVersion = static_cast<int>(version->value_or(0));
  return context;
}

}  // namespace

std::string RenderContextsYaml(std::string_view currentContextName, const std::deque<domain::APIContext>& contexts) {
  std::string out = "current-context: " + yaml::Scalar(currentContextName) + "\n";
  // A bare "contexts:" would read back as null, so the empty list is written out.
  if (contexts.empty()) return out + "contexts: []\n";
  out += "contexts:\n";
  for (const auto& c : contexts) {
    out += "- name: " + yaml::Scalar(c.Name) + "\n";
    out += "  url: " + yaml::Scalar(c.URL) + "\n";
    out += "  id: " + yaml::Scalar(c.ClientID) + "\n";
    out += "  secret: " + yaml::Scalar(c.ClientSecret) + "\n";
    // Zero is left out, and ReadContext turns the missing field back into 0.
    if (c.WorkflowVersion != 0) out += "  workflow-version: " + std::to_string(c.WorkflowVersion) + "\n";
  }
  return out;
}

Result<std::unique_ptr<APIContextsStore>> APIContextsStore::NewAPIContextsStore(config::AppDirectory appDir) {
  std::unique_ptr<APIContextsStore> store(new APIContextsStore(std::move(appDir)));
  // The lock is declared after the store, so on a failed return it is released before the store
  // and its mutex are destroyed.
  std::lock_guard lock(store->mu_);
  (void)store->loadFromFile();  // ensureLiveContext reads the file again and reports a failure
  if (auto live = store->ensureLiveContext(); !live) return Fail(live.error());
  // ensureLiveContext may choose the current name after its own save, so this save is the one that
  // puts the choice into the file.
  if (auto saved = store->saveToFile(); !saved) return Fail(saved.error());
  return store;
}

// Loading at most once here keeps pointers from getContext valid, because a reload would replace
// the deque they point into.
Status APIContextsStore::ensureLoaded() { return loaded_ ? Ok() : loadFromFile(); }

Status APIContextsStore::loadFromFile() {
  const std::string path = appDir_.ConfigFilePath(kContextsFileName);
  auto text = yaml::ReadConfigFile(path);
  if (!text) return Fail(text.error());
  // An empty optional is no error: the members stay as they are and the store counts as loaded.
  if (!*text) {
    loaded_ = true;
    return Ok();
  }
  auto invalid = [](const Error& cause) { return Fail("configuration file is not valid yaml: {}", cause.Text()); };
  auto doc = yaml::ParseDocument(**text);
  if (!doc) return invalid(doc.error());
  if (auto ok = yaml::ExpectMapping(*doc, "persistence.contextConfig"); !ok) return invalid(ok.error());
  auto current = yaml::StringField(*doc, "current-context");
  if (!current) return invalid(current.error());
  const YAML::Node& root = *doc;
  const YAML::Node list = root.IsMap() ? root["contexts"] : YAML::Node();
  if (auto ok = yaml::ExpectSequence(list, "[]persistence.serialisableContexts"); !ok) return invalid(ok.error());

  // Entries are gathered in a local list, so one bad entry fails the load without touching the
  // contexts already in memory.
  std::deque<domain::APIContext> contexts;
  if (list.IsSequence()) {
    for (const auto& entry : list) {
      auto context = ReadContext(entry);
      if (!context) return invalid(context.error());
      contexts.push_back(std::move(*context));
    }
  }
  contexts_ = std::move(contexts);
  currentContextName_ = current->value_or("");
  loaded_ = true;
  return Ok();
}

Status APIContextsStore::saveToFile() {
  const std::string path = appDir_.ConfigFilePath(kContextsFileName);
  if (auto written = fs::WriteFileAtomically(path, RenderContextsYaml(currentContextName_, contexts_), 0600); !written)
    return Fail("could not write configuration: {}", written.error().Text());
  return Ok();
}

Result<domain::APIContext*> APIContextsStore::getContext(std::string_view name) {
  const std::string wanted = Lower(name);
  for (auto& context : contexts_) {
    // The first match decides: with two entries "Live" and "live", the second is never reached,
    // even when the first has no URL.
    if (Lower(context.Name) != wanted) continue;
    if (context.URL.empty()) return Fail(ErrContextInvalid);
    return &context;
  }
  return Fail(ErrContextNotFound);
}

Result<domain::APIContext*> APIContextsStore::getCurrentContext() {
  if (currentContextName_.empty()) return Fail(ErrNoCurrentContext);
  return getContext(currentContextName_);
}

Status APIContextsStore::addOrUpdateContext(const domain::APIContext& context) {
  auto existing = getContext(context.Name);
  if (existing) {
    (*existing)->ClientID = context.ClientID;
    (*existing)->ClientSecret = context.ClientSecret;
  } else if (Is(existing.error(), ErrContextNotFound)) {
    // Appending to the deque leaves pointers to the existing contexts valid, and the new entry
    // comes last in the file.
    contexts_.push_back(context);
  } else {
    // A context of that name without a URL ends up here: nothing is changed or saved.
    return Fail(existing.error());
  }
  return saveToFile();
}

Status APIContextsStore::ensureLiveContext() {
  // This reads the file even if an earlier load succeeded, which is fine only because no pointer
  // has been handed out yet.
  if (auto loaded = loadFromFile(); !loaded) return loaded;
  auto live = getContext(kLiveContextName);
  if (!live && Is(live.error(), ErrContextNotFound)) {
    domain::APIContext context;
    context.Name = std::string(kLiveContextName);
    context.URL = NOLVO_DEFAULT_API_URL;
    if (auto added = addOrUpdateContext(context); !added) return added;
  }
  if (currentContextName_.empty()) currentContextName_ = std::string(kLiveContextName);
  // `live` still holds the lookup from before the append, so "not found" has been dealt with by
  // now; what remains is a "live" entry without a URL.
  if (!live && !Is(live.error(), ErrContextNotFound)) return Fail(live.error());
  return Ok();
}

Result<domain::APIContext*> APIContextsStore::GetCurrentContext() {
  std::lock_guard lock(mu_);
  if (auto loaded = ensureLoaded(); !loaded) return Fail(loaded.error());
  return getCurrentContext();
}

Result<domain::APIContext*> APIContextsStore::GetContext(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto loaded = ensureLoaded(); !loaded) return Fail(loaded.error());
  return getContext(name);
}

Status APIContextsStore::AddOrUpdateContext(const domain::APIContext& context) {
  std::lock_guard lock(mu_);
  if (auto loaded = ensureLoaded(); !loaded) return loaded;
  return addOrUpdateContext(context);
}

Status APIContextsStore::SetCurrentContext(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto loaded = ensureLoaded(); !loaded) return loaded;
  // The name is stored without a lookup; an unknown one shows up as ErrContextNotFound when the
  // current context is next asked for.
  currentContextName_ = std::string(name);
  return saveToFile();
}

Status APIContextsStore::ClearCurrentContext() {
  std::lock_guard lock(mu_);
  if (auto loaded = ensureLoaded(); !loaded) return loaded;
  // Lookups of the current context then give ErrNoCurrentContext until a name is set; a store
  // newly made from the file picks "live" again.
  currentContextName_.clear();
  return saveToFile();
}

Status APIContextsStore::UpdateCurrentContext(const std::function<void(domain::APIContext&)>& change) {
  std::lock_guard lock(mu_);
  if (auto loaded = ensureLoaded(); !loaded) return loaded;
  auto current = getCurrentContext();
  if (!current) return Fail(current.error());
  // The callback runs with the mutex held, so it must not call this store's public operations, or
  // the thread would block on itself.
  change(**current);
  return saveToFile();
}

std::deque<domain::APIContext> APIContextsStore::Contexts() {
  std::lock_guard lock(mu_);
  // No load is needed: the constructor is private, and the factory hands out a store only after a
  // successful load.
  return contexts_;
}

}  // namespace nolvo::persistence

// Incremental SHA-256, so an upload can be digested while it streams in instead of after it was buffered whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace nolvo::cloudsim {

class Sha256Digest {
 public:
  Sha256Digest();
  ~Sha256Digest();
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;

  void Update(std::string_view bytes);
  // The digest in lower-case hex. Ends the computation: later updates are ignored, later calls repeat the result.
  std::string FinishHex();

  static std::string OfHex(std::string_view bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nolvo::cloudsim

// Six-character key retrieval codes that sign a client in. Each code can be redeemed once. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nolvo::cloudsim {

enum class RedeemResult { Redeemed, Unknown, AlreadyUsed };

struct CodeState {
  std::string code;
  bool used = false;
};

class CodeBook {
 public:
  explicit CodeBook(std::vector<std::string> codes);

  RedeemResult Redeem(std::string_view code);
  // Adds a code, or makes a used one redeemable again.
  void Add(const std::string& code);
  bool Remove(std::string_view code);
  std::vector<CodeState> List() const;
  // Back to the codes given at construction, all unused.
  void Reset();

 private:
  const std::vector<std::string> initial_;
  mutable std::mutex mutex_;
  std::map<std::string, bool, std::less<>> used_;
};

}  // namespace nolvo::cloudsim

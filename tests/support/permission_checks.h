// Tests of folders that cannot be read run as root here and in CI, and root passes every permission check. This
// takes the two capabilities that let it (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) out of the effective set of the
// calling thread for a scope; threads started inside the scope (an agent's loops) inherit that, so `chmod 000`
// stops them as it stops any user. The capabilities stay permitted and come back at the end of the scope. Does
// nothing for another user, whom the permission bits already hold.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nolvo::testing {

class ScopedPermissionChecks {
 public:
  ScopedPermissionChecks() {
    if (::geteuid() != 0) return;
    header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~ScopedPermissionChecks() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  ScopedPermissionChecks(const ScopedPermissionChecks&) = delete;
  ScopedPermissionChecks& operator=(const ScopedPermissionChecks&) = delete;

  // Whether permission bits hold for this thread now.
  bool Effective() const { return active_ || ::geteuid() != 0; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

}  // namespace nolvo::testing

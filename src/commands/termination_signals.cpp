#include "commands/termination_signals.h"

#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

namespace nolvo::commands {

namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Libraries start threads before main (WebKit's JavaScript heap does, for one); those have the signals
// unblocked, and a signal the kernel hands to one of them would end the process at once. The handler, which
// runs only in such a thread, blocks the signals in that thread for good (the mask it returns to) and sends the
// signal to the process again. With every thread blocking it now, it stays pending for the process, where
// whichever thread calls sigwait takes it, even one that starts waiting later. kill may be called from a
// signal handler.
void RequeueForTheWaiter(int signo, siginfo_t*, void* context) {
  auto* interrupted = static_cast<ucontext_t*>(context);
  sigaddset(&interrupted->uc_sigmask, SIGINT);
  sigaddset(&interrupted->uc_sigmask, SIGTERM);
  kill(getpid(), signo);
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action{};
  action.sa_sigaction = RequeueForTheWaiter;
  action.sa_flags = SA_SIGINFO;
  // Both are blocked while the handler runs, so the signal sent again cannot come back to this thread.
  action.sa_mask = set;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int WaitForTerminationSignal() {
  const sigset_t set = TerminationSet();
  int signo = 0;
  while (sigwait(&set, &signo) != 0) {
  }
  return signo;
}

}  // namespace nolvo::commands

#include "commands/termination_signals.h"

#include <pthread.h>
#include <signal.h>

namespace nolvo::commands {

namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The thread that blocked the signals and waits for them.
pthread_t waiter;

// Libraries start threads before main (WebKit's JavaScript heap does, for one); those have the signals
// unblocked, and a signal the kernel hands to one of them would end the process at once. The handler, which
// runs only in such a thread, passes the signal on to the waiting thread, where it is blocked and so waits
// for sigwait. pthread_kill may be called from a signal handler.
void ForwardToWaiter(int signo) { pthread_kill(waiter, signo); }

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter = pthread_self();
  struct sigaction action{};
  action.sa_handler = ForwardToWaiter;
  sigemptyset(&action.sa_mask);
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

#include "commands/termination_signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace nolvo::commands {

namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The thread that waits for the signals: the one that blocked them until another one starts waiting.
std::atomic<pthread_t> waiter;

// Libraries start threads before main (WebKit's JavaScript heap does, for one); those have the signals
// unblocked, and a signal the kernel hands to one of them would end the process at once. The handler, which
// runs only in such a thread, passes the signal on to the waiting thread, where it is blocked and so waits
// for sigwait. pthread_kill may be called from a signal handler.
void ForwardToWaiter(int signo) { pthread_kill(waiter.load(), signo); }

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
  // A signal forwarded to another thread would stay pending there, out of this sigwait's reach.
  waiter.store(pthread_self());
  int signo = 0;
  while (sigwait(&set, &signo) != 0) {
  }
  return signo;
}

}  // namespace nolvo::commands

// The signal queue, tried in a forked child: blocking SIGTERM in the test program itself would change every
// test after this one.
#include "commands/termination_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace nolvo::commands {
namespace {

// Runs `scenario` in a child process that is killed by SIGALRM after five seconds; answers its exit status.
int RunInChild(void (*scenario)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(5);
    scenario();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// A thread that a library started before the signals were blocked: the kernel may hand it the signal.
void StartForeignThread() {
  std::thread([] {
    for (;;) pause();
  }).detach();
}

TEST(TerminationSignalsTest, ASignalThatComesBeforeTheWaiterStartsIsStillTakenByIt) {
  const int status = RunInChild([] {
    StartForeignThread();
    BlockTerminationSignals();
    kill(getpid(), SIGTERM);
    // Long enough for the foreign thread to have taken the signal.
    usleep(200'000);
    int taken = 0;
    std::thread waiter([&] { taken = WaitForTerminationSignal(); });
    waiter.join();
    _exit(taken == SIGTERM ? 0 : 2);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " (SIGALRM: the signal was lost)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TerminationSignalsTest, SignalsAreTakenOneAtATimeInTheOrderTheyCame) {
  const int status = RunInChild([] {
    StartForeignThread();
    BlockTerminationSignals();
    int first = 0, second = 0;
    std::thread waiter([&] {
      first = WaitForTerminationSignal();
      second = WaitForTerminationSignal();
    });
    kill(getpid(), SIGINT);
    usleep(100'000);
    kill(getpid(), SIGTERM);
    waiter.join();
    _exit(first == SIGINT && second == SIGTERM ? 0 : 2);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nolvo::commands

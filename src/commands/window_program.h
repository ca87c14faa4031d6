// The desktop window lives in a program of its own, nolvo-fsa-window, so that the agent run headless or as a
// service never loads GTK and WebKitGTK: they cost it some 35 MiB of resident memory for as long as it runs.
// `nolvo-fsa` replaces itself with that program when the window is asked for; the process, its arguments and
// its environment stay the same.
//
// Threading: called before the program starts any thread.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace nolvo::commands {

inline constexpr const char* kWindowProgramName = "nolvo-fsa-window";

// Where the window program may be, in order: beside the running program (the build tree) and in the
// package's libexec folder next to the running program's bin folder. Both are derived from the running
// program's own path, never from the environment, so nothing outside can choose what is run.
std::vector<std::string> WindowProgramCandidates(const std::string& runningProgram);

// Replaces the running program with the window program, with the same arguments. Returns only on failure:
// when the window program is not found, or cannot be run.
Status ExecWindowProgram(char** argv);

}  // namespace nolvo::commands

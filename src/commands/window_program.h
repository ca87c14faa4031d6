// The desktop window lives in a program of its own, nolvo-fsa-window, so that the agent run headless or as a
// service never loads GTK and WebKitGTK: they cost it some 35 MiB of resident memory for as long as it runs.
// `nolvo-fsa` replaces itself with that program when the window is asked for; the process, its arguments and
// its environment stay the same.
//
// Threading: called before the program starts any thread.
#pragma once

#include "util/error.h"

namespace nolvo::commands {

// Replaces the running program with the window program, with the same arguments. The window program is looked
// for beside the running program (the build tree), then where an installation puts it relative to the running
// program's folder (the build's install layout, <prefix>/libexec/nolvo-fsa); both come from the running
// program's own path, never from the environment, so nothing outside can choose what is run. Returns only on
// failure: when the window program is not found, or cannot be run.
Status ExecWindowProgram(char** argv);

}  // namespace nolvo::commands

// nolvo-fsa: the agent headless, as a service and from the command line. It links no windowing library; the
// app command without --headless hands over to nolvo-fsa-window (window_main.cpp).
#include "commands/command_line.h"

int main(int argc, char** argv) { return nolvo::commands::Main(argc, argv); }

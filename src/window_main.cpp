// nolvo-fsa-window: the same agent with its desktop window, started by nolvo-fsa in its place.
#include "commands/command_line.h"
#include "gui/run_window.h"

int main(int argc, char** argv) { return nolvo::commands::Main(argc, argv, nolvo::gui::RunWindow); }

#include "commands/command_line.h"
#include "gui/run_window.h"

int main(int argc, char** argv) { return nolvo::commands::Main(argc, argv, nolvo::gui::RunWindow); }

#include "commands/command_line.h"

int main(int argc, char** argv) { return nolvo::commands::Main(argc, argv); }

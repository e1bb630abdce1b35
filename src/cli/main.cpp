/*
 * Hands the process's arguments to Main and returns its exit status.
 */
#include "command_line.h"

int main(int argc, char** argv) { return glyphbake::Main(argc, argv); }

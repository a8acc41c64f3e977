/*
 * Starts the program: the shell's run supplies the process exit status.
 */
#include "shell/run.h"

int main() { return lorvane::shell::run(); }

// The program module's one exported symbol: the launcher looks it up after
// loading the module (see shell/page.h).

#include "shell/page.h"
#include "shell/program.h"

extern "C" __attribute__((visibility("default"))) lorvane::shell::Program* lorvane_start_program_3(
    lorvane::shell::Page* page) {
  return lorvane::shell::start_program(*page).release();
}

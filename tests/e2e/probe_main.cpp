// The program for the end-to-end tests: the same start-up, with a probe script added to the
// splash page (which calls nothing itself) from LV_E2E_SPLASH_SCRIPT.
#include <cstdlib>

#include "program.hpp"

int main() {
  lv::ProgramOptions options;
  if (const char* script = std::getenv("LV_E2E_SPLASH_SCRIPT")) options.extra_splash_script = script;
  return lv::run_program(options);
}

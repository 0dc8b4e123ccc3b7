// The program for the end-to-end tests: the same start-up, with a probe script added to the
// splash page (which calls nothing itself) from LV_E2E_SPLASH_SCRIPT, stand-in capture devices
// with LV_E2E_MOCK_CAPTURE, the updater trusting the minisign key line LV_E2E_UPDATER_PUBKEY, and an
// unexpected problem
// in a worker thread once the file named by LV_E2E_PROBLEM_FILE appears.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/problem.hpp"
#include "program/program.hpp"

int main() {
  lv::ProgramOptions options;
  if (const char* script = std::getenv("LV_E2E_SPLASH_SCRIPT")) options.extra_splash_script = script;
  options.mock_capture_devices = std::getenv("LV_E2E_MOCK_CAPTURE") != nullptr;
  if (const char* key = std::getenv("LV_E2E_UPDATER_PUBKEY")) options.updater_pubkey_line = key;
  if (const char* trigger = std::getenv("LV_E2E_PROBLEM_FILE")) {
    std::thread([path = std::string(trigger)] {
      while (!std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lv::guarded("e2e probe", [] { throw std::runtime_error("a problem on purpose"); });
    }).detach();
  }
  return lv::run_program(options);
}

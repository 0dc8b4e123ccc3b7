#pragma once
// Running an outside program: an argument list (never a shell), standard input closed or given,
// standard output and error captured up to a bound, the exit status. Every program runs with
// LC_ALL=C so that its messages and number formats are the ones the callers read.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace lv::process {

struct Options {
  std::optional<std::string> input;           // written to standard input, then closed; none: closed at once
  std::size_t max_capture = 4 * 1024 * 1024;  // bytes kept of each stream; the rest is read and dropped
};

struct Result {
  int exit_code = -1;  // the exit status, or -1 when the program ended by a signal
  int signal = 0;      // the signal that ended it, or 0
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0; }
};

// The program could not be started (not found, not executable, ...).
struct StartError {
  std::error_code error;
  bool operator==(const StartError&) const = default;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // argv[0] is the program path; it is not looked up in PATH unless it has no slash.
  virtual std::expected<Result, StartError> run(const std::vector<std::string>& argv,
                                                const Options& options = {}) = 0;
};

// Runs real programs.
std::shared_ptr<Runner> system_runner();

}  // namespace lv::process

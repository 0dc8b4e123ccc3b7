#pragma once
// A process runner for tests: answers each program run from a script and records every call.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "util/process.hpp"

namespace lv::test {

class ScriptedRunner final : public process::Runner {
 public:
  struct Reply {
    int exit_code = 0;
    std::string out;
    std::string err;
    std::optional<std::errc> start_error;  // the program does not start
  };
  static Reply ok(std::string out = {}) { return {0, std::move(out), {}, {}}; }
  static Reply fail(int exit_code, std::string err = {}, std::string out = {}) {
    return {exit_code, std::move(out), std::move(err), {}};
  }
  static Reply not_started(std::errc e = std::errc::no_such_file_or_directory) { return {0, {}, {}, e}; }

  struct Call {
    std::vector<std::string> argv;
    std::optional<std::string> input;
  };
  using Handler = std::function<Reply(const Call&)>;

  // Calls whose argument list begins with `prefix` get these replies in order; the last one
  // answers every later call. The rule with the longest matching prefix wins; of equal ones, the one set
  // last.
  void on(std::vector<std::string> prefix, std::vector<Reply> replies);
  void on(std::vector<std::string> prefix, Reply reply) {
    on(std::move(prefix), std::vector<Reply>{std::move(reply)});
  }
  void on(std::vector<std::string> prefix, Handler handler);

  std::expected<process::Result, process::StartError> run(const std::vector<std::string>& argv,
                                                          const process::Options& options = {}) override;

  std::vector<Call> calls() const;
  // The argument lists of the calls of one program (argv[0]), in order.
  std::vector<std::vector<std::string>> calls_of(const std::string& program) const;

 private:
  struct Rule {
    std::vector<std::string> prefix;
    std::vector<Reply> replies;
    std::size_t next = 0;
    Handler handler;
  };
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<Call> calls_;
};

}  // namespace lv::test

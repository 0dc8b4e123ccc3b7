/*
 * Stands in for a process runner: run records the call, picks a rule by argument prefix and turns
 * its reply into a result or a start error. Rules and recorded calls share one mutex, so programs
 * may be run from several threads.
 */
#include "scripted_runner.hpp"

#include <algorithm>

namespace lv::test {

void ScriptedRunner::on(std::vector<std::string> prefix, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(prefix), std::move(replies), 0, nullptr});
}

void ScriptedRunner::on(std::vector<std::string> prefix, Handler handler) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(prefix), {}, 0, std::move(handler)});
}

std::expected<process::Result, process::StartError> ScriptedRunner::run(const std::vector<std::string>& argv,
                                                                        const process::Options& options) {
  Call call{argv, options.input};
  // Stays the answer when no rule matches, or when the chosen rule has neither a handler nor
  // replies.
  Reply reply = not_started();
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    Rule* best = nullptr;
    for (auto& rule : rules_) {
      if (rule.prefix.size() > argv.size() ||
          !std::equal(rule.prefix.begin(), rule.prefix.end(), argv.begin()))
        continue;
      // With >= a later rule of equal length replaces an earlier one. An empty prefix matches
      // every call and so serves as a fallback.
      if (best == nullptr || rule.prefix.size() >= best->prefix.size()) best = &rule;
    }
    if (best != nullptr) {
      if (best->handler) {
        handler = best->handler;
      } else if (!best->replies.empty()) {
        // With two replies `next` goes 0, 1, 2 and the index 0, 1, 1.
        reply = best->replies[std::min(best->next, best->replies.size() - 1)];
        ++best->next;
      }
    }
  }
  // Called after the lock is released, so a handler may use this runner itself without a deadlock.
  if (handler) reply = handler(call);
  if (reply.start_error)
    return std::unexpected(process::StartError{std::make_error_code(*reply.start_error)});
  process::Result r;
  r.exit_code = reply.exit_code;
  r.out = reply.out;
  r.err = reply.err;
  return r;
}

std::vector<ScriptedRunner::Call> ScriptedRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::vector<std::string>> ScriptedRunner::calls_of(const std::string& program) const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls_)
    if (!c.argv.empty() && c.argv.front() == program) out.push_back(c.argv);
  return out;
}

}  // namespace lv::test

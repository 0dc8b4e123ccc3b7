/*
 * Reports finished uploads to the service and turns its verdicts into file states.
 * complete_import_job posts the list without holding the store's lock, repeats the request after
 * passing failures, and takes the lock only once an answer is there. apply_outcomes then writes
 * the states in one transaction and afterwards updates the caller's queue and failure set.
 */
#include "import/completion.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace lv {

// ordered_json keeps insertion order, so idx comes before etag: one entry 7 with etag "a" gives
// {"done":[{"idx":7,"etag":"a"}]}. Invalid UTF-8 in an etag is replaced instead of making dump
// throw.
std::string complete_body(const std::vector<DoneEntry>& entries) {
  nlohmann::ordered_json done = nlohmann::ordered_json::array();
  for (const DoneEntry& e : entries) done.push_back({{"idx", e.idx}, {"etag", e.etag}});
  return nlohmann::ordered_json{{"done", std::move(done)}}.dump(-1, ' ', false,
                                                                nlohmann::json::error_handler_t::replace);
}

std::expected<CompleteResult, ApiError> post_complete(const ApiClient& api, std::string_view server_job_id,
                                                      const std::vector<DoneEntry>& entries) {
  return call_api<CompleteResult>(api, import_job_path(server_job_id, "/complete"), complete_body(entries));
}

namespace {

// Applies one answer's outcomes under one hold of the lock, as one transaction.
std::expected<void, DbError> apply_outcomes(JobDb& db, std::string_view client_job_id,
                                            const std::vector<Outcome>& outcomes,
                                            const std::set<std::int64_t>& sent,
                                            std::deque<std::int64_t>& ticket_queue,
                                            std::set<std::int64_t>& failed_for_good) {
  // Collected here first, so that a failed transaction leaves the caller's queue and set
  // untouched.
  std::vector<std::int64_t> requeue, failed;
  auto applied = in_transaction(db, [&]() -> std::expected<void, DbError> {
    for (const Outcome& o : outcomes) {
      if (!sent.contains(o.idx)) continue;  // the service may only judge what it was sent
      if (o.result == "verified") {
        if (auto r = set_file_state(db, client_job_id, o.idx, FileState::Verified); !r)
          return std::unexpected(r.error());
      } else if (o.result == "retry") {
        auto tries = bump_file_tries(db, client_job_id, o.idx);
        if (!tries) return std::unexpected(tries.error());
        // With kMaxTries at 5, a count of 4 sends the file back to Pending and the queue, and a
        // count of 5 makes it Failed.
        const bool again = *tries < kMaxTries;
        if (auto r = set_file_state(db, client_job_id, o.idx, again ? FileState::Pending : FileState::Failed);
            !r)
          return std::unexpected(r.error());
        (again ? requeue : failed).push_back(o.idx);
      } else {
        // A result text unknown to this code also ends here, so it cannot cause endless retries.
        if (auto r = set_file_state(db, client_job_id, o.idx, FileState::Failed); !r)
          return std::unexpected(r.error());
        failed.push_back(o.idx);
      }
    }
    return {};
  });
  if (!applied) return applied;
  ticket_queue.insert(ticket_queue.end(), requeue.begin(), requeue.end());
  failed_for_good.insert(failed.begin(), failed.end());
  return {};
}

}  // namespace

std::expected<Confirmed, ImportError> complete_import_job(std::string_view client_job_id, ImportCore& core,
                                                          const ServerJob& job, std::vector<DoneEntry>& done,
                                                          std::deque<std::int64_t>& ticket_queue,
                                                          std::set<std::int64_t>& failed_for_good,
                                                          const ImportControl& control) {
  if (done.empty()) return Confirmed::Done;
  auto backoff = std::chrono::milliseconds(1000);
  for (;;) {
    auto answer = post_complete(*core.api, job.job_id, done);
    if (answer) {
      std::set<std::int64_t> sent;
      // The indexes are copied before the list is emptied, because apply_outcomes needs them to
      // filter the answer.
      for (const DoneEntry& e : done) sent.insert(e.idx);
      done.clear();
      auto hold = core.store->lock();
      if (auto r =
              apply_outcomes(hold.db(), client_job_id, answer->outcomes, sent, ticket_queue, failed_for_good);
          !r)
        return std::unexpected(ImportError::from(r.error()));
      return Confirmed::Done;
    }
    // A lasting failure returns with the done list intact, as does a stop during the wait below.
    if (!answer.error().is_transient()) return std::unexpected(ImportError::from(answer.error()));
    log::warn("confirmation failed; waiting",
              {log::field("job", client_job_id), log::field("wait_ms", backoff.count()),
               log::field("cause", answer.error().cause_text())});
    if (!core.clock->sleep_unless(backoff, control.stopped)) return Confirmed::Stopped;
    // The waits are 1, 2, 4, 8 and 16 seconds, then 30 instead of 32, and stay at 30.
    backoff = std::min(backoff * 2, std::chrono::milliseconds(30000));
  }
}

}  // namespace lv

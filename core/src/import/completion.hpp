#pragma once
// Confirming uploads with the service, and applying its verdict on each file.
#include <cstdint>
#include <deque>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "import/import_control.hpp"
#include "import/import_core.hpp"
#include "import/import_error.hpp"
#include "records.hpp"

namespace lv {

inline constexpr std::size_t kConfirmBatch = 50;
inline constexpr std::uint32_t kMaxTries = 5;

struct DoneEntry {
  std::int64_t idx = 0;
  std::string etag;  // empty for a file uploaded in an earlier run
};

// {"done":[{"idx":..,"etag":".."},...]}
std::string complete_body(const std::vector<DoneEntry>& entries);

// One confirmation request.
std::expected<CompleteResult, ApiError> post_complete(const ApiClient& api, std::string_view server_job_id,
                                                      const std::vector<DoneEntry>& entries);

enum class Confirmed { Done, Stopped };

// Confirms the done list, retrying passing trouble (1 s doubling to 30 s) until the stop flag is
// set, and applies the outcomes of the answer in one transaction: "verified" -> verified,
// "retry" -> tries + 1 and back on the ticket queue while below 5 (else failed), anything else
// -> failed. Outcomes for files that were not sent are skipped. Files that fail for good are
// added to `failed_for_good`. On success the done list is empty.
std::expected<Confirmed, ImportError> complete_import_job(std::string_view client_job_id, ImportCore& core,
                                                          const ServerJob& job, std::vector<DoneEntry>& done,
                                                          std::deque<std::int64_t>& ticket_queue,
                                                          std::set<std::int64_t>& failed_for_good,
                                                          const ImportControl& control);

}  // namespace lv

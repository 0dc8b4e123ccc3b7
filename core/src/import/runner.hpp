#pragma once
// One run of an import job: registration when needed, tickets, uploads, confirmations, the
// final status and the outcome in the job store, with progress reported through the sink.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "import/import_core.hpp"

namespace lv {

struct SkippedCount {
  std::string kind;
  std::uint64_t count = 0;
};

struct ImportDone {
  std::string job_id;
  std::uint64_t added = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t failed = 0;
  std::vector<SkippedCount> skipped;
};

struct RunStopped {};
using RunOutcome = std::variant<RunStopped, ImportDone>;

// The stored `skipped_json` as kind/count pairs in ascending kind order; empty when unreadable.
std::vector<SkippedCount> skipped_list(std::string_view skipped_json);

nlohmann::ordered_json import_progress_payload(std::string_view job_id, std::uint64_t done, std::uint64_t total,
                                               std::optional<std::uint64_t> eta_seconds, std::string_view state);
nlohmann::ordered_json import_done_payload(const ImportDone& done);

// Runs the job from its stored state to its end. The run always ends: with `ImportDone`
// (after "import:done"), `RunStopped` (the stop flag; job paused), or an error (no event; the
// job stays importing). Uploads it started are always finished before it returns.
std::expected<RunOutcome, ImportError> run_import_job(const std::string& client_job_id,
                                                      std::shared_ptr<ImportCore> core,
                                                      std::shared_ptr<EventSink> sink,
                                                      std::shared_ptr<ImportControl> control);

}  // namespace lv

#pragma once
// Registering a stored job with the service: its manifest goes out, the server job id, data key
// and chunk size come back (or a refusal when the account's plan is too small).
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "import/import_core.hpp"
#include "import/import_error.hpp"
#include "records.hpp"

namespace lv {

struct JobRegistered {
  std::string job_id;  // the server job id
  std::string plan;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

using CreateJobOutcome = std::variant<JobRegistered, Refused>;

// The request body: one compact JSON line for the job, then one per file in idx order, each
// ended by a line feed, keys in byte order.
std::string build_manifest(const JobRow& job, std::span<const FileRow> files);

// Sends the job's manifest and records an accepted job in the job store and the registry.
// A data key that is not 32 bytes of base64, or a chunk size the encrypted format cannot use,
// is `Api(Unreadable)` and nothing is stored. When the service gives the job a new id, files
// uploaded under the old registration (never confirmed) go back to pending.
std::expected<CreateJobOutcome, ImportError> create_server_job(ImportCore& core,
                                                               std::string_view client_job_id);

std::shared_ptr<const ServerJob> find_server_job(const ImportCore& core, std::string_view client_job_id);

}  // namespace lv

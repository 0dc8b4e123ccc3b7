/*
 * Registers a local job with the service and keeps what uploads need from the reply.
 * create_server_job reads the job and its files under the store's lock, posts the manifest with
 * the lock released, checks the reply, and locks again to save the service's job id. The decoded
 * key and the chunk size go into the registry, where find_server_job looks them up.
 */
#include "import/registration.hpp"

#include <charconv>

#include "lve1.hpp"
#include "util/base64.hpp"
#include "util/json_strict.hpp"

namespace lv {

std::string build_manifest(const JobRow& job, std::span<const FileRow> files) {
  const auto line = [](const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  };
  // nlohmann::json keeps object keys in byte order, which is the order the manifest wants.
  std::string out = line({{"clientJobId", job.client_job_id}, {"rootName", job.root_name}});
  out.reserve(out.size() + files.size() * 128);
  for (const FileRow& f : files) {
    // Text that is not plain goes through the library for escaping. Both branches must give the
    // same layout, with the keys in the order relPath, sha256, size.
    if (!json::is_plain_text(f.rel_path) || !json::is_plain_text(f.sha256)) {
      out += line({{"relPath", f.rel_path}, {"sha256", f.sha256}, {"size", f.size}});
      continue;
    }
    // The same bytes, written directly: a manifest has a line for each of thousands of files.
    char size[24];
    // A 64-bit integer takes at most 20 characters, so 24 are enough and the error code is not
    // looked at. No terminator is written, hence the append up to end.
    const auto end = std::to_chars(std::begin(size), std::end(size), f.size).ptr;
    out += R"({"relPath":")";
    out += f.rel_path;
    out += R"(","sha256":")";
    out += f.sha256;
    out += R"(","size":)";
    out.append(size, end);
    out += "}\n";
  }
  return out;
}

std::expected<CreateJobOutcome, ImportError> create_server_job(ImportCore& core,
                                                               std::string_view client_job_id) {
  JobRow job;
  std::vector<FileRow> files;
  {
    // The rows are moved out of this scope so that the lock is not held during the request.
    auto hold = core.store->lock();
    auto row = load_job(hold.db(), client_job_id);
    if (!row) return std::unexpected(ImportError::from(row.error()));
    // The outer check is a store failure, this one a job that does not exist.
    if (!*row) return std::unexpected(ImportError::not_found());
    job = std::move(**row);
    auto listed = list_job_files(hold.db(), client_job_id);
    if (!listed) return std::unexpected(ImportError::from(listed.error()));
    files = std::move(*listed);
  }

  auto answer = call_api<nlohmann::json>(*core.api, "/api/import/jobs", build_manifest(job, files),
                                         "application/x-ndjson");
  if (!answer) return std::unexpected(ImportError::from(answer.error()));

  auto reply = read_create_job_reply(*answer);
  if (!reply) return std::unexpected(ImportError::from(ApiError::unreadable()));
  // A refusal is a regular outcome, not an error, and leaves the store and registry unchanged.
  if (auto* refused = std::get_if<Refused>(&*reply)) return CreateJobOutcome{std::move(*refused)};
  const JobCreated& created = std::get<JobCreated>(*reply);

  // A key or chunk size that no upload could use would only make every upload fail.
  auto key = base64::decode(created.data_key);
  // Both chunk limits are themselves allowed. Checking before the store is written means an
  // unusable reply changes nothing.
  if (!key || key->size() != kLve1KeyLen || created.chunk_size < kLve1MinChunk ||
      created.chunk_size > kLve1MaxChunk)
    return std::unexpected(ImportError::from(ApiError::unreadable()));

  {
    auto hold = core.store->lock();
    // Loaded again because the lock was released in between, and before set_server_job_id
    // overwrites the old id that is compared here.
    auto current = load_job(hold.db(), client_job_id);
    if (!current) return std::unexpected(ImportError::from(current.error()));
    // True only when an earlier id is replaced: none to A or A to A keeps the uploaded files, A to
    // B resets them.
    const bool new_id = *current && (*current)->server_job_id && *(*current)->server_job_id != created.job_id;
    if (auto r = set_server_job_id(hold.db(), client_job_id, created.job_id); !r)
      return std::unexpected(ImportError::from(r.error()));
    // Objects sent under the old registration were encrypted with the old key and never
    // confirmed: they have to be sent again.
    if (new_id) {
      if (auto r = reset_uploaded_files(hold.db(), client_job_id); !r)
        return std::unexpected(ImportError::from(r.error()));
    }
  }

  // Comes after the store's writes, so a failure there leaves the registry as it was.
  core.registry.put(std::string(client_job_id), std::make_shared<const ServerJob>(ServerJob{
                                                    created.job_id, std::move(*key), created.chunk_size}));

  JobRegistered out{created.job_id, created.plan, files.size(), 0};
  // Totals come from the rows the manifest was built from: sizes 5 and 7 give 2 files and 12
  // bytes.
  for (const FileRow& f : files) out.bytes += f.size;
  return CreateJobOutcome{std::move(out)};
}

std::shared_ptr<const ServerJob> find_server_job(const ImportCore& core, std::string_view client_job_id) {
  return core.registry.find(client_job_id);
}

}  // namespace lv

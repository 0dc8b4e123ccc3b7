/*
 * Guards a map of registrations with one mutex; a job handed out is shared, so it outlives its
 * replacement by a later put.
 */
#include "import/server_jobs.hpp"

namespace lv {

void ServerJobRegistry::put(const std::string& client_job_id, std::shared_ptr<const ServerJob> job) {
  std::lock_guard lock(mutex_);
  jobs_.insert_or_assign(client_job_id, std::move(job));
}

std::shared_ptr<const ServerJob> ServerJobRegistry::find(std::string_view client_job_id) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(client_job_id);
  return it == jobs_.end() ? nullptr : it->second;
}

}  // namespace lv

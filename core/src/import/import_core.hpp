#pragma once
// What every import operation shares: the API client, the job store, the registry of jobs the
// service knows, and the clock.
#include <memory>

#include "api.hpp"
#include "import/server_jobs.hpp"
#include "job_store.hpp"
#include "util/clock.hpp"

namespace lv {

struct ImportCore {
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<JobStore> store;
  ServerJobRegistry registry;
  std::shared_ptr<Clock> clock = system_clock();
};

}  // namespace lv

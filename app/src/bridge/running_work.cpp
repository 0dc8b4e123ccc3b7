/*
 * Keeps the current import run of each job and the stop flag of each scan, so that a command can
 * stop work by its id. A run is claimed, given back if it never started, perhaps cancelled, and
 * then ended. Ids can be used again, so steps that finish work also compare pointers, and an old
 * run or scan cannot disturb its successor. An ended run stays registered until a later claim
 * replaces it, while an ended scan is erased.
 */
#include "bridge/running_work.hpp"

#include <utility>

namespace lv::bridge {

void ImportRun::mark_ended() {
  {
    // Without the lock, a waiter that had just read false but was not yet asleep would miss the
    // notification and wait on.
    std::lock_guard lock(end_mutex);
    ended.store(true);
  }
  end_cv.notify_all();
}

void ImportRun::wait_ended() {
  std::unique_lock lock(end_mutex);
  end_cv.wait(lock, [&] { return ended.load(); });
}

std::shared_ptr<ImportRun> RunningImports::find(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(std::string(job_id));
  return it == runs_.end() ? nullptr : it->second;
}

bool RunningImports::is_current(std::string_view job_id, const ImportRun* run) const {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(std::string(job_id));
  return it != runs_.end() && it->second.get() == run;
}

std::expected<std::shared_ptr<ImportRun>, ClaimRefused> RunningImports::claim(
    const std::string& job_id, std::shared_ptr<ImportRun> run) {
  std::lock_guard lock(mutex_);
  if (quitting_) return std::unexpected(ClaimRefused::quitting);
  // A new job gets an empty slot here. A refusal below needs a filled slot, so no empty one is
  // left behind.
  auto& slot = runs_[job_id];
  if (slot && !slot->control->stopped.load()) return std::unexpected(ClaimRefused::running);
  return std::exchange(slot, std::move(run));
}

void RunningImports::give_back(const std::string& job_id, const std::shared_ptr<ImportRun>& run,
                               const std::shared_ptr<ImportRun>& previous) {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(job_id);
  // Another run may have claimed the job since; its entry must stay.
  if (it == runs_.end() || it->second != run) return;
  if (previous)
    it->second = previous;
  else
    runs_.erase(it);
}

bool RunningImports::cancel(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(std::string(job_id));
  if (it == runs_.end()) return false;
  it->second->cancelled.store(true);
  // Stopping also frees the job for a new claim at once, even before this run has ended.
  it->second->control->stopped.store(true);
  // `end` takes the same lock, so either it sees the cancellation or this call sees that the run
  // has ended.
  return !it->second->ended.load();
}

bool RunningImports::end(std::string_view job_id, const std::shared_ptr<ImportRun>& run) {
  std::lock_guard lock(mutex_);
  run->control->stopped.store(true);
  const auto it = runs_.find(std::string(job_id));
  // Decided under mutex_, so no claim can slip in before waiters are released. The lock order is
  // mutex_, then end_mutex.
  const bool remove = run->cancelled.load() && it != runs_.end() && it->second == run;
  run->mark_ended();
  return remove;
}

void RunningImports::stop_all() {
  std::lock_guard lock(mutex_);
  quitting_ = true;
  for (auto& [id, run] : runs_) run->control->stopped.store(true);
}

bool RunningScans::add(const std::string& scan_id, std::shared_ptr<std::atomic<bool>> stop) {
  std::lock_guard lock(mutex_);
  if (quitting_) return false;
  // A second scan with the same id takes over the entry; the older flag can no longer be reached
  // by id.
  stops_[scan_id] = std::move(stop);
  return true;
}

bool RunningScans::cancel(std::string_view scan_id) {
  std::lock_guard lock(mutex_);
  const auto it = stops_.find(std::string(scan_id));
  if (it == stops_.end()) return false;
  it->second->store(true);
  return true;
}

void RunningScans::end(std::string_view scan_id, const std::shared_ptr<std::atomic<bool>>& stop) {
  std::lock_guard lock(mutex_);
  const auto it = stops_.find(std::string(scan_id));
  if (it != stops_.end() && it->second == stop) stops_.erase(it);
}

void RunningScans::stop_all() {
  std::lock_guard lock(mutex_);
  quitting_ = true;
  for (auto& [id, stop] : stops_) stop->store(true);
}

bool RunningScans::empty() const {
  std::lock_guard lock(mutex_);
  return stops_.empty();
}

}  // namespace lv::bridge

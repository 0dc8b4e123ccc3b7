#pragma once
// The import runs and scans in progress. Each registry owns its lock and offers the few steps the
// commands take on it; nothing outside holds the lock.
#include <atomic>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "import/import_control.hpp"

namespace lv::bridge {

// One started import run: the flags the runner reads, plus what the bridge needs to keep runs of
// one job apart.
struct ImportRun {
  std::shared_ptr<ImportControl> control = std::make_shared<ImportControl>();
  // Set when the run (thread included) has ended; a new run of the job waits for it.
  std::atomic<bool> ended{false};
  // Set by cancel: the run removes the job's temporary folder when it ends.
  std::atomic<bool> cancelled{false};
  std::mutex end_mutex;
  std::condition_variable end_cv;

  void mark_ended();
  void wait_ended();
};

// Why a run could not be made a job's current run.
enum class ClaimRefused {
  running,   // a run of the job that has not stopped is current
  quitting,  // the program quits: no run starts any more
};

// The current run of each job, by client job id.
class RunningImports {
 public:
  // The job's current run, or null.
  std::shared_ptr<ImportRun> find(std::string_view job_id) const;
  // True when `run` is the job's current run.
  bool is_current(std::string_view job_id, const ImportRun* run) const;
  // Makes `run` the job's current run unless a run that has not stopped is, or `stop_all` has
  // come: then nothing changes. Otherwise the result holds the run replaced (null if none).
  std::expected<std::shared_ptr<ImportRun>, ClaimRefused> claim(const std::string& job_id,
                                                                std::shared_ptr<ImportRun> run);
  // Undoes a claim whose run never started: while `run` is still the job's current run, the run
  // it replaced (`previous`) becomes current again, or the job's entry goes.
  void give_back(const std::string& job_id, const std::shared_ptr<ImportRun>& run,
                 const std::shared_ptr<ImportRun>& previous);
  // Marks the job's current run cancelled and stopped. True when there is one and it has not
  // ended yet (it then removes the job's folder itself when it ends).
  bool cancel(std::string_view job_id);
  // The run has ended: stopped, marked ended (its waiters released). True when it was cancelled
  // and is still the job's current run, so that the job's folder is to go.
  bool end(std::string_view job_id, const std::shared_ptr<ImportRun>& run);
  // Asks every run to stop; from then on no run is claimed (the program quits).
  void stop_all();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<ImportRun>> runs_;
  bool quitting_ = false;
};

// The stop flag of each scan or review in progress, by scan id.
class RunningScans {
 public:
  // Registers the scan's stop flag. False, and nothing registered, once `stop_all` has come: the
  // program quits, and no scan or review starts any more.
  [[nodiscard]] bool add(const std::string& scan_id, std::shared_ptr<std::atomic<bool>> stop);
  // Sets the scan's stop flag. True when the scan is in progress.
  bool cancel(std::string_view scan_id);
  // The scan with this stop flag is over: its entry goes (a newer entry of the id stays).
  void end(std::string_view scan_id, const std::shared_ptr<std::atomic<bool>>& stop);
  // Asks every scan to stop; from then on no scan is added (the program quits).
  void stop_all();
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> stops_;
  bool quitting_ = false;
};

}  // namespace lv::bridge

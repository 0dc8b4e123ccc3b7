#pragma once
// Where an update install meets the program's other long work, below both the bridge and the
// update flow. The bridge marks its work here as it begins and ends (an import that scans,
// reviews or imports; each USB drive operation); the update flow reads what runs and holds new
// work back while it installs. Beginning work and beginning an install are each one step under
// the gate's lock, so an install never runs beside work it let begin, and no work begins while
// an install runs.
//
// The gate also carries the program's quit: `stop()` raises a flag that long work without a stop
// flag of its own (the update loop and checks), and USB loads (whose stop flag a load clears),
// observe in every wait.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>

namespace lv {

class WorkGate : public std::enable_shared_from_this<WorkGate> {
 public:
  // What runs, read at one moment.
  struct Snapshot {
    bool installing = false;
    bool import_busy = false;
    std::uint64_t usb_work = 0;
  };

  // An install in progress; the gate opens again when it goes.
  class Install {
   public:
    explicit Install(std::shared_ptr<WorkGate> gate) : gate_(std::move(gate)) {}
    Install(Install&&) noexcept = default;
    Install& operator=(Install&&) noexcept = delete;
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;
    ~Install();

   private:
    std::shared_ptr<WorkGate> gate_;
  };

  // Marks the import as busy (scanning, reviewing or importing) or not. Marking it busy while an
  // update installs is refused: false, and nothing changes.
  bool mark_import(bool busy);
  // One more USB drive operation; false (nothing counted) while an update installs.
  bool begin_usb_work();
  // One USB drive operation has ended.
  void end_usb_work();

  // Begins an install unless work runs; otherwise the job that runs: "import" before "usb".
  std::expected<Install, std::string_view> begin_install();

  Snapshot snapshot() const;
  // The work that holds an install back: "import", "usb", or empty when none runs.
  std::string_view running_job() const;

  // The program quits: the flag goes up and stays up.
  void stop() { stopping_.store(true); }
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  std::string_view running_job_locked() const;

  mutable std::mutex mutex_;
  bool installing_ = false;
  bool import_busy_ = false;
  std::uint64_t usb_work_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace lv

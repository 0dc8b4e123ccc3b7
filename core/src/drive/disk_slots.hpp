#pragma once
// Which disks have a drive operation running. A slot is taken for one disk number and given
// back when its holder goes. A set-up, clean or eject takes it at once or is refused; loads of
// one disk join the disk's queue in the order they were asked for and wait for their turn,
// sleeping on the registry's condition variable until the slot frees or they are told to stop.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace lv {

class DiskSlots;

// The right to work on one disk; given back on destruction.
class DiskSlot {
 public:
  DiskSlot(DiskSlot&& o) noexcept : owner_(o.owner_), disk_(o.disk_) { o.owner_ = nullptr; }
  DiskSlot& operator=(DiskSlot&&) = delete;
  DiskSlot(const DiskSlot&) = delete;
  ~DiskSlot();
  std::uint32_t disk() const { return disk_; }

 private:
  friend class DiskSlots;
  DiskSlot(DiskSlots* owner, std::uint32_t disk) : owner_(owner), disk_(disk) {}
  DiskSlots* owner_;
  std::uint32_t disk_;
};

// A place in the queue of one disk. Leaves the queue when it goes without having been served.
class DiskTurn {
 public:
  DiskTurn(DiskTurn&& o) noexcept : owner_(o.owner_), disk_(o.disk_), id_(o.id_) { o.owner_ = nullptr; }
  DiskTurn& operator=(DiskTurn&&) = delete;
  DiskTurn(const DiskTurn&) = delete;
  ~DiskTurn();

 private:
  friend class DiskSlots;
  DiskTurn(DiskSlots* owner, std::uint32_t disk, std::uint64_t id) : owner_(owner), disk_(disk), id_(id) {}
  DiskSlots* owner_;
  std::uint32_t disk_;
  std::uint64_t id_;
};

class DiskSlots {
 public:
  // The slot of `disk`, or nothing while another holder has it or a turn waits for it.
  std::optional<DiskSlot> try_take(std::uint32_t disk);
  bool is_taken(std::uint32_t disk) const;

  // Joins the queue of `disk` now; turns are served in the order they were taken.
  DiskTurn queue_for(std::uint32_t disk);
  // Waits until the turn is first in its queue and the slot is free, and takes the slot. Nothing
  // once `stop` is set before that (the turn leaves the queue).
  std::optional<DiskSlot> wait_turn(DiskTurn turn, const std::atomic<bool>& stop);
  // Wakes every waiting turn so that it looks at its stop flag again.
  void wake_waiters();

 private:
  friend class DiskSlot;
  friend class DiskTurn;
  struct Disk {
    bool held = false;
    std::deque<std::uint64_t> turns;
  };
  void give_back(std::uint32_t disk);
  // Removes a turn from its queue; called with the lock held.
  void leave_locked(std::uint32_t disk, std::uint64_t id);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint32_t, Disk> disks_;
  std::uint64_t next_turn_ = 1;
};

}  // namespace lv

/*
 * Hands out one slot per disk number under a single mutex, either at once or through a first-come
 * queue of turn ids. Giving a slot back or leaving a queue changes the state under the lock and
 * then wakes all waiters, because the disks share one condition variable and a waiter must test
 * its own disk and id.
 */
#include "drive/disk_slots.hpp"

#include <algorithm>

namespace lv {

DiskSlot::~DiskSlot() {
  if (owner_ != nullptr) owner_->give_back(disk_);
}

DiskTurn::~DiskTurn() {
  if (owner_ == nullptr) return;
  {
    std::lock_guard lock(owner_->mutex_);
    owner_->leave_locked(disk_, id_);
  }
  owner_->changed_.notify_all();
}

std::optional<DiskSlot> DiskSlots::try_take(std::uint32_t disk) {
  std::lock_guard lock(mutex_);
  Disk& d = disks_[disk];
  // A queued turn also refuses this path, so a set-up, clean or eject cannot overtake loads
  // already in line.
  if (d.held || !d.turns.empty()) return std::nullopt;
  d.held = true;
  return DiskSlot(this, disk);
}

bool DiskSlots::is_taken(std::uint32_t disk) const {
  std::lock_guard lock(mutex_);
  auto it = disks_.find(disk);
  return it != disks_.end() && it->second.held;
}

DiskTurn DiskSlots::queue_for(std::uint32_t disk) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_turn_++;
  disks_[disk].turns.push_back(id);
  return DiskTurn(this, disk, id);
}

std::optional<DiskSlot> DiskSlots::wait_turn(DiskTurn turn, const std::atomic<bool>& stop) {
  const std::uint32_t disk = turn.disk_;
  const std::uint64_t id = turn.id_;
  std::unique_lock lock(mutex_);
  // The reference stays valid through the wait: map nodes do not move and no entry is erased.
  Disk& d = disks_[disk];
  changed_.wait(lock, [&] { return (!d.held && d.turns.front() == id) || stop.load(); });
  // When the slot is free and the stop flag is raised too, the slot wins.
  if (!d.held && d.turns.front() == id) {
    d.turns.pop_front();
    d.held = true;
    turn.owner_ = nullptr;  // served
    return DiskSlot(this, disk);
  }
  // Stopped: the turn leaves the queue as it goes (after the lock is let go).
  lock.unlock();
  return std::nullopt;
}

void DiskSlots::wake_waiters() {
  { std::lock_guard lock(mutex_); }  // a waiter between its test and its sleep is not missed
  changed_.notify_all();
}

void DiskSlots::give_back(std::uint32_t disk) {
  {
    std::lock_guard lock(mutex_);
    disks_[disk].held = false;
  }
  changed_.notify_all();
}

void DiskSlots::leave_locked(std::uint32_t disk, std::uint64_t id) {
  auto it = disks_.find(disk);
  if (it == disks_.end()) return;
  auto& turns = it->second.turns;
  turns.erase(std::remove(turns.begin(), turns.end(), id), turns.end());
}

}  // namespace lv

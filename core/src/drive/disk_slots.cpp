#include "drive/disk_slots.hpp"

namespace lv {

DiskSlot::~DiskSlot() {
  if (owner_ != nullptr) owner_->give_back(disk_);
}

std::optional<DiskSlot> DiskSlots::try_take(std::uint32_t disk) {
  std::lock_guard lock(mutex_);
  if (!taken_.insert(disk).second) return std::nullopt;
  return DiskSlot(this, disk);
}

bool DiskSlots::is_taken(std::uint32_t disk) const {
  std::lock_guard lock(mutex_);
  return taken_.contains(disk);
}

void DiskSlots::give_back(std::uint32_t disk) {
  std::lock_guard lock(mutex_);
  taken_.erase(disk);
}

}  // namespace lv

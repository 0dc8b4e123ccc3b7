#pragma once
// Which disks have a drive operation running. A slot is taken for one disk number and given
// back when its holder goes; taking a slot that is held fails at once.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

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

class DiskSlots {
 public:
  // The slot of `disk`, or nothing while another holder has it.
  std::optional<DiskSlot> try_take(std::uint32_t disk);
  bool is_taken(std::uint32_t disk) const;

 private:
  friend class DiskSlot;
  void give_back(std::uint32_t disk);
  mutable std::mutex mutex_;
  std::set<std::uint32_t> taken_;
};

}  // namespace lv

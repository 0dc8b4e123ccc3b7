/*
 * Keeps an update install and other long work apart by testing and changing plain fields under one
 * mutex, so no thread can slip in between a check and its change.
 */
#include "base/work_gate.hpp"

namespace lv {

WorkGate::Install::~Install() {
  // A moved-from Install holds no gate, so only the final holder reopens it.
  if (!gate_) return;
  std::lock_guard lock(gate_->mutex_);
  gate_->installing_ = false;
}

bool WorkGate::mark_import(bool busy) {
  std::lock_guard lock(mutex_);
  if (busy && installing_) return false;
  import_busy_ = busy;
  return true;
}

bool WorkGate::begin_usb_work() {
  std::lock_guard lock(mutex_);
  if (installing_) return false;
  ++usb_work_;
  return true;
}

void WorkGate::end_usb_work() {
  std::lock_guard lock(mutex_);
  // An unmatched call leaves the unsigned count at 0 instead of wrapping it.
  if (usb_work_ > 0) --usb_work_;
}

std::string_view WorkGate::running_job_locked() const {
  if (import_busy_) return "import";
  if (usb_work_ > 0) return "usb";
  return {};
}

std::expected<WorkGate::Install, std::string_view> WorkGate::begin_install() {
  std::lock_guard lock(mutex_);
  if (const auto job = running_job_locked(); !job.empty()) return std::unexpected(job);
  installing_ = true;
  // Needs a gate owned by a shared_ptr; the Install then keeps it alive.
  return Install(shared_from_this());
}

WorkGate::Snapshot WorkGate::snapshot() const {
  std::lock_guard lock(mutex_);
  return Snapshot{installing_, import_busy_, usb_work_};
}

std::string_view WorkGate::running_job() const {
  std::lock_guard lock(mutex_);
  return running_job_locked();
}

}  // namespace lv

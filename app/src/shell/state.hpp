#pragma once
// Managed state: one shared value per type, registered once and found by type from anywhere.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace lv::shell {

class StateRegistry {
 public:
  // Registers the value; false (and the value dropped) when one of that type is already there.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value of that type, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    const auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Drops every value (the shell, before it goes away).
  void clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> gone;
    {
      std::lock_guard lock(mu_);
      gone.swap(values_);
    }
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace lv::shell

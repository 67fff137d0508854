// Managed states: one object per type, shared by reference for the life of the application.
//
// Managing a type twice, or asking for a type that was never managed, is a broken start-up
// invariant: the process stops with a message naming the type. Any thread may call get();
// manage() is called during start-up and by the setup hook.
#pragma once

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

namespace desktop {

std::string type_name(const std::type_info& type);

class States {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    const std::type_index key(typeid(T));
    if (states_.contains(key)) {
      std::cerr << "state " << type_name(typeid(T)) << " is already managed\n";
      std::abort();
    }
    states_.emplace(key, std::shared_ptr<void>(std::move(state)));
    order_.push_back(type_name(typeid(T)));
  }

  template <class T>
  T& get() const {
    if (auto* state = try_get<T>()) return *state;
    std::cerr << "state " << type_name(typeid(T)) << " is not managed\n";
    std::abort();
  }

  template <class T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    const auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Type names in the order they were managed.
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> order_;
};

}  // namespace desktop

#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace zr::host::auth {

// A map that remembers insertion order and drops its oldest entry when it
// would grow past its capacity. Not synchronised.
template <typename Value>
class tBoundedTable {
 public:
  explicit tBoundedTable(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  Value* Find(const std::string& key) {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->second;
  }
  // Inserts a default value or finds the existing one, and makes it the
  // newest either way. When full, drops the oldest entry.
  Value& Touch(const std::string& key) {
    return Touch(key, [](const Value&) { return false; });
  }
  // The same, dropping the oldest entry that `keep` does not claim, or the
  // oldest of all when it claims every one.
  template <typename Keep>
  Value& Touch(const std::string& key, Keep keep) {
    auto found = index_.find(key);
    if (found != index_.end()) {
      order_.splice(order_.end(), order_, found->second);
      return found->second->second;
    }
    if (order_.size() >= capacity_) {
      auto victim = order_.begin();
      while (victim != order_.end() && keep(victim->second)) {
        ++victim;
      }
      if (victim == order_.end()) {
        victim = order_.begin();
      }
      index_.erase(victim->first);
      order_.erase(victim);
    }
    order_.emplace_back(key, Value{});
    index_.emplace(key, std::prev(order_.end()));
    return order_.back().second;
  }
  void Erase(const std::string& key) {
    auto found = index_.find(key);
    if (found != index_.end()) {
      order_.erase(found->second);
      index_.erase(found);
    }
  }
  void Clear() {
    index_.clear();
    order_.clear();
  }
  std::size_t Size() const noexcept { return order_.size(); }

 private:
  using tOrder = std::list<std::pair<std::string, Value>>;
  std::size_t capacity_;
  tOrder order_;
  std::unordered_map<std::string, typename tOrder::iterator> index_;
};

}  // namespace zr::host::auth

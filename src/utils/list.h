#pragma once
// List<T>: a vector that remembers whether it was ever created, because the wire format
// tells a list that was never made (null) from an empty one ([]). Appending creates it.

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace vireon {

template <class T>
class List {
 public:
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  List() = default;
  List(std::initializer_list<T> items) : items_(items), null_(false) {}
  explicit List(std::vector<T> items) : items_(std::move(items)), null_(false) {}
  // A list of one item, moved in: a braced list would copy it twice (into the initializer
  // list, then out of it).
  static List Of(T item) {
    List l;
    l.push_back(std::move(item));
    return l;
  }
  static List Empty() {
    List l;
    l.null_ = false;
    return l;
  }

  bool is_null() const { return null_; }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  void push_back(T v) {
    null_ = false;
    items_.push_back(std::move(v));
  }
  template <class... A>
  T& emplace_back(A&&... args) {
    null_ = false;
    return items_.emplace_back(std::forward<A>(args)...);
  }
  iterator erase(const_iterator pos) { return items_.erase(pos); }
  // Empties the list but keeps it created.
  void clear() {
    items_.clear();
    null_ = false;
  }
  // Back to "never created".
  void reset() {
    items_.clear();
    null_ = true;
  }
  // Mutable access creates the list.
  std::vector<T>& items() {
    null_ = false;
    return items_;
  }
  const std::vector<T>& items() const { return items_; }

  bool operator==(const List& o) const = default;

 private:
  std::vector<T> items_;
  bool null_ = true;
};

}  // namespace vireon

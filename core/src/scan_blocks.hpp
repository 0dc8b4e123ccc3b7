#pragma once
// A list for the scanner's per-file records: it grows at its end and is taken from its front.
// Elements live in blocks of about 1 MiB mapped from the system on their own, so an element
// stays where it was put (other threads may hold its address) and the memory of a block goes
// back to the system as soon as its last element is taken: a list that is being turned into
// another one does not hold both whole at once.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace lv {

template <class T>
class BlockList {
 public:
  static constexpr std::size_t kPerBlock = std::max<std::size_t>(1, (std::size_t{1} << 20) / sizeof(T));
  static constexpr std::size_t kBlockBytes = kPerBlock * sizeof(T);

  BlockList() = default;
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;
  ~BlockList() {
    while (!empty()) pop_front();
    release_all();
  }

  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }

  T& operator[](std::size_t i) { return at(begin_ + i); }
  const T& operator[](std::size_t i) const { return const_cast<BlockList*>(this)->at(begin_ + i); }
  T& front() { return at(begin_); }
  T& back() { return at(end_ - 1); }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (end_ % kPerBlock == 0 && end_ / kPerBlock == blocks_.size()) {
      void* block = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) throw std::bad_alloc();
      blocks_.push_back(static_cast<T*>(block));
    }
    T* slot = &at(end_);
    ::new (static_cast<void*>(slot)) T(std::forward<Args>(args)...);
    ++end_;
    return *slot;
  }
  void push_back(T value) { emplace_back(std::move(value)); }

  // Drops the first element; a block whose elements are all taken goes back to the system.
  void pop_front() {
    at(begin_).~T();
    ++begin_;
    if (begin_ == end_) {  // empty: the next element starts a block again
      release_all();
      begin_ = end_ = 0;
    } else if (begin_ % kPerBlock == 0) {
      T*& done = blocks_[begin_ / kPerBlock - 1];
      unmap(done);
      done = nullptr;
    }
  }

 private:
  T& at(std::size_t i) { return blocks_[i / kPerBlock][i % kPerBlock]; }
  static void unmap(T* block) { ::munmap(block, kBlockBytes); }
  void release_all() {
    for (T* block : blocks_)
      if (block != nullptr) unmap(block);
    blocks_.clear();
  }

  std::vector<T*> blocks_;  // null: given back
  std::size_t begin_ = 0;   // the first element's index from the first block's start
  std::size_t end_ = 0;
};

}  // namespace lv

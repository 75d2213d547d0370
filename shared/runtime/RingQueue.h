// A double-ended queue in one growable circular array: pushing and popping at
// either end allocate nothing once the array is large enough, which a chain of
// blocks (std::deque) cannot promise, and the array shrinks again after a
// burst, down to the capacity it retains. Emptied whole (truncate), it keeps
// its array until it has been emptied a number of times without needing a
// quarter of it, so a queue that fills and drains in cycles does not
// allocate in every cycle. Not thread-safe: the owner locks.
//
// T must be default-constructible and move-assignable, and moving from a T
// must leave it in its default state: slots outside the queue hold such
// values, so a push only assigns into one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

template <typename T>
class RingQueue {
 public:
  explicit RingQueue(size_t retainedCapacity) : m_retained(roundUp(retainedCapacity)) {}
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  size_t size() const { return m_count; }
  bool empty() const { return m_count == 0; }
  T& operator[](size_t index) { return m_slots[slot(index)]; }
  const T& operator[](size_t index) const { return m_slots[slot(index)]; }

  // A slot in its default state at the back (or the front), to fill in.
  T& emplaceBack() {
    makeRoom();
    return m_slots[slot(m_count++)];
  }
  T& emplaceFront() {
    makeRoom();
    m_head = (m_head + m_capacity - 1) & (m_capacity - 1);
    m_count++;
    return m_slots[m_head];
  }

  // Moves the first count values into out, in order.
  void popFront(size_t count, T* out) {
    for (size_t i = 0; i < count; ++i) {
      out[i] = std::move(m_slots[m_head]);
      m_head = (m_head + 1) & (m_capacity - 1);
    }
    m_count -= count;
    shrinkIfSparse();
  }

  // Keeps, in order, the values for which keep() holds; hands every other one
  // to drop() before it is cleared.
  template <typename Keep, typename Drop>
  void retainIf(Keep keep, Drop drop) {
    size_t kept = 0;
    for (size_t i = 0; i < m_count; ++i) {
      T& value = m_slots[slot(i)];
      if (keep(value)) {
        if (kept != i) {
          m_slots[slot(kept)] = std::move(value);
        }
        kept++;
      } else {
        drop(value);
        value = T();
      }
    }
    m_count = kept;
    shrinkIfSparse();
  }

  template <typename Drop>
  void clear(Drop drop) {
    retainIf([](const T&) { return false; }, drop);
  }

  // Forgets the values from index count on, which must have been moved from.
  void truncate(size_t count) {
    m_count = count;
    if (m_count == 0) {
      shrinkWhenEmptied();
    }
  }

  void swap(RingQueue& other) {
    std::swap(m_slots, other.m_slots);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_head, other.m_head);
    std::swap(m_count, other.m_count);
    std::swap(m_highWater, other.m_highWater);
    std::swap(m_sparseEmptyings, other.m_sparseEmptyings);
  }

 private:
  static constexpr size_t kInitialCapacity = 16;
  // Emptyings in a row that used at most a quarter of the array before it halves.
  static constexpr unsigned kSparseEmptyingsBeforeShrink = 16;

  void makeRoom() {
    if (m_count == m_capacity) {
      reallocate(m_capacity == 0 ? std::max(kInitialCapacity, m_retained / 8) : m_capacity * 2);
    }
    if (m_count + 1 > m_highWater) {
      m_highWater = m_count + 1;
    }
  }

  void shrinkWhenEmptied() {
    if (m_capacity > m_retained && m_highWater <= m_capacity / 4) {
      if (++m_sparseEmptyings >= kSparseEmptyingsBeforeShrink) {
        reallocate(m_capacity / 2);
        m_sparseEmptyings = 0;
      }
    } else {
      m_sparseEmptyings = 0;
    }
    m_highWater = 0;
  }

  static size_t roundUp(size_t capacity) {
    size_t rounded = kInitialCapacity;
    while (rounded < capacity) {
      rounded *= 2;
    }
    return rounded;
  }

  size_t slot(size_t index) const { return (m_head + index) & (m_capacity - 1); }

  void reallocate(size_t capacity) {
    std::unique_ptr<T[]> slots(new T[capacity]);
    for (size_t i = 0; i < m_count; ++i) {
      slots[i] = std::move(m_slots[slot(i)]);
    }
    m_slots = std::move(slots);
    m_capacity = capacity;
    m_head = 0;
  }

  // Gives a burst's memory back once the queue is a quarter full.
  void shrinkIfSparse() {
    if (m_capacity > m_retained && m_count <= m_capacity / 4) {
      reallocate(m_capacity / 2);
    }
  }

  const size_t m_retained;
  std::unique_ptr<T[]> m_slots;
  size_t m_capacity = 0;
  size_t m_head = 0;
  size_t m_count = 0;
  size_t m_highWater = 0;  // the longest since the last emptying
  unsigned m_sparseEmptyings = 0;
};

// Base of every shared object: an atomic reference count, and a last release
// that hands the object to deleteThis (which recycling classes override).
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>

class ReferenceCountedObject {
 public:
  // The count starts at 0: the creator takes the first reference itself.
  ReferenceCountedObject() = default;
  ReferenceCountedObject(const ReferenceCountedObject&) = delete;
  ReferenceCountedObject& operator=(const ReferenceCountedObject&) = delete;
  virtual ~ReferenceCountedObject() = default;

  virtual void __add_a_reference() { m_refCount.fetch_add(1, std::memory_order_seq_cst); }

  // Exactly one caller sees the count go from 1 to 0, and only that caller
  // touches the object afterwards.
  virtual void __release_a_reference() {
    const uint32_t previous = m_refCount.fetch_sub(1, std::memory_order_seq_cst);
    assert(previous != 0 && "released more references than were added");
    if (previous == 1) {
      deleteThis();
    }
  }

  virtual void deleteThis() { delete this; }

  virtual uint32_t getRefCount() { return m_refCount.load(std::memory_order_seq_cst); }

  virtual void doTracking(bool enabled) {}

 private:
  std::atomic<uint32_t> m_refCount{0};
};

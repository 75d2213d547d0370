// Holds one reference on a reference-counted object for as long as the handle
// lives. A copy takes a reference of its own, so a handle can ride in a
// std::function closure (which must be copyable): whatever the queue does with
// the task, running it, refusing it, cancelling it or dropping it unrun, the
// closure's destruction releases each reference exactly once.
//
// T is any class with __add_a_reference and __release_a_reference
// (ReferenceCountedObject and its descendants, ReferencedBuffer). A handle is
// used by one thread at a time; the count it changes is atomic.
#pragma once

#include <cstddef>
#include <utility>

template <typename T>
class ReferenceHandle {
 public:
  ReferenceHandle() = default;
  ReferenceHandle(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): reads as "no object"

  // Adds a reference of the handle's own; null holds nothing.
  explicit ReferenceHandle(T* object) : m_object(object) {
    if (m_object != nullptr) {
      m_object->__add_a_reference();
    }
  }

  // Takes over a reference that the caller already holds (a pool's
  // allocation, for instance) instead of adding one.
  static ReferenceHandle adopt(T* object) {
    ReferenceHandle handle;
    handle.m_object = object;
    return handle;
  }

  ReferenceHandle(const ReferenceHandle& other) : ReferenceHandle(other.m_object) {}
  ReferenceHandle(ReferenceHandle&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }

  ReferenceHandle& operator=(const ReferenceHandle& other) {
    ReferenceHandle copy(other);
    swap(copy);
    return *this;
  }
  ReferenceHandle& operator=(ReferenceHandle&& other) noexcept {
    ReferenceHandle taken(std::move(other));
    swap(taken);
    return *this;
  }

  ~ReferenceHandle() { reset(); }

  // Releases the held reference, if any; the handle then holds nothing.
  void reset() {
    T* const object = m_object;
    m_object = nullptr;
    if (object != nullptr) {
      object->__release_a_reference();
    }
  }

  // Hands the reference to the caller, who must release it; the handle then
  // holds nothing.
  T* detach() {
    T* const object = m_object;
    m_object = nullptr;
    return object;
  }

  void swap(ReferenceHandle& other) noexcept { std::swap(m_object, other.m_object); }

  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  T& operator*() const { return *m_object; }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  T* m_object = nullptr;
};

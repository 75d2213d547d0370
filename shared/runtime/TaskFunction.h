// The work queues' task: a move-only void() callable. A closure of up to
// three pointers (a reference handle, a value and a buffer handle: the shape
// of the per-datagram and per-block tasks) is kept inside, so submitting one
// allocates nothing; std::function would put any closure holding a handle on
// the heap. Larger closures, and ones that could throw when moved, are kept on
// the heap.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

class TaskFunction {
 public:
  static constexpr size_t kInlineBytes = 3 * sizeof(void*);

  // Whether a closure of this type is kept without a heap allocation.
  template <typename F>
  static constexpr bool isStoredInline() {
    return sizeof(F) <= kInlineBytes && alignof(F) <= alignof(void*) && std::is_nothrow_move_constructible_v<F>;
  }

  TaskFunction() noexcept = default;
  TaskFunction(std::nullptr_t) noexcept {}  // NOLINT: converts like std::function

  // An empty std::function or null function pointer makes an empty task.
  template <typename F, typename Decayed = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<Decayed, TaskFunction> && std::is_invocable_v<Decayed&>>>
  TaskFunction(F&& function) {  // NOLINT: lambdas convert as they do to std::function
    if constexpr (std::is_pointer_v<std::remove_reference_t<F>> || std::is_same_v<Decayed, std::function<void()>>) {
      if (!function) {
        return;
      }
    }
    if constexpr (isStoredInline<Decayed>()) {
      new (m_storage) Decayed(std::forward<F>(function));
      m_operations = &kInlineOperations<Decayed>;
    } else {
      *reinterpret_cast<Decayed**>(m_storage) = new Decayed(std::forward<F>(function));
      m_operations = &kHeapOperations<Decayed>;
    }
  }

  TaskFunction(TaskFunction&& other) noexcept { takeFrom(other); }
  TaskFunction& operator=(TaskFunction&& other) noexcept {
    if (this != &other) {
      reset();
      takeFrom(other);
    }
    return *this;
  }
  TaskFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  TaskFunction(const TaskFunction&) = delete;
  TaskFunction& operator=(const TaskFunction&) = delete;
  ~TaskFunction() { reset(); }

  explicit operator bool() const noexcept { return m_operations != nullptr; }
  // Only on a task that holds a closure.
  void operator()() { m_operations->invoke(m_storage); }

 private:
  struct Operations_t {
    void (*invoke)(void* storage);
    void (*move)(void* from, void* to) noexcept;  // leaves `from` destroyed
    void (*destroy)(void* storage) noexcept;
  };

  template <typename F>
  static constexpr Operations_t kInlineOperations = {
      [](void* storage) { (*std::launder(reinterpret_cast<F*>(storage)))(); },
      [](void* from, void* to) noexcept {
        F* const source = std::launder(reinterpret_cast<F*>(from));
        new (to) F(std::move(*source));
        source->~F();
      },
      [](void* storage) noexcept { std::launder(reinterpret_cast<F*>(storage))->~F(); }};

  template <typename F>
  static constexpr Operations_t kHeapOperations = {
      [](void* storage) { (**reinterpret_cast<F**>(storage))(); },
      [](void* from, void* to) noexcept { *reinterpret_cast<F**>(to) = *reinterpret_cast<F**>(from); },
      [](void* storage) noexcept { delete *reinterpret_cast<F**>(storage); }};

  void takeFrom(TaskFunction& other) noexcept {
    if (other.m_operations != nullptr) {
      other.m_operations->move(other.m_storage, m_storage);
      m_operations = other.m_operations;
      other.m_operations = nullptr;
    }
  }
  void reset() noexcept {
    if (m_operations != nullptr) {
      const Operations_t* const operations = m_operations;
      m_operations = nullptr;
      operations->destroy(m_storage);
    }
  }

  alignas(void*) unsigned char m_storage[kInlineBytes];
  const Operations_t* m_operations = nullptr;
};

#include "shared/runtime/TaskFunction.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace {

// Counts what happens to the copies of one closure, wherever they live.
struct Tally {
  int runs = 0;
  int alive = 0;
};

// A closure with a destructor (as one holding a reference handle has), padded
// to the size under test.
template <size_t kBytes>
struct Probe {
  Tally* tally;
  std::array<char, kBytes - sizeof(Tally*)> padding{};

  explicit Probe(Tally* t) : tally(t) { ++tally->alive; }
  Probe(const Probe& other) : tally(other.tally), padding(other.padding) { ++tally->alive; }
  Probe(Probe&& other) noexcept : tally(other.tally), padding(other.padding) { ++tally->alive; }
  ~Probe() { --tally->alive; }
  void operator()() { ++tally->runs; }
};

using Inline = Probe<TaskFunction::kInlineBytes>;
using OnHeap = Probe<TaskFunction::kInlineBytes + sizeof(void*)>;

static_assert(TaskFunction::isStoredInline<Inline>());
static_assert(!TaskFunction::isStoredInline<OnHeap>());

// The life of a task of either storage: runs as often as called, survives
// moves with exactly one live closure, and destroys it exactly once.
template <typename Closure>
void checkLifeOf() {
  Tally tally;
  {
    TaskFunction task{Closure(&tally)};
    ASSERT_TRUE(task);
    EXPECT_EQ(tally.alive, 1);
    task();
    TaskFunction moved(std::move(task));
    EXPECT_FALSE(task);
    EXPECT_EQ(tally.alive, 1);
    moved();
    TaskFunction assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved);
    assigned();
    EXPECT_EQ(tally.alive, 1);
    EXPECT_EQ(tally.runs, 3);

    // Assigning over a held closure destroys it first.
    Tally other;
    assigned = TaskFunction{Closure(&other)};
    EXPECT_EQ(tally.alive, 0);
    EXPECT_EQ(other.alive, 1);
    assigned = nullptr;
    EXPECT_EQ(other.alive, 0);
    EXPECT_FALSE(assigned);
  }
  EXPECT_EQ(tally.alive, 0);
}

TEST(TaskFunction, AnInlineClosureLivesRunsAndDiesOnce) { checkLifeOf<Inline>(); }

TEST(TaskFunction, AClosureTooLargeToHoldInsideLivesRunsAndDiesOnce) { checkLifeOf<OnHeap>(); }

TEST(TaskFunction, EmptySourcesMakeEmptyTasks) {
  EXPECT_FALSE(TaskFunction());
  EXPECT_FALSE(TaskFunction(nullptr));
  EXPECT_FALSE(TaskFunction(std::function<void()>()));
  void (*none)() = nullptr;
  EXPECT_FALSE(TaskFunction(none));

  int calls = 0;
  std::function<void()> counting = [&calls] { ++calls; };
  TaskFunction fromFunction(counting);  // copied: the source stays usable
  fromFunction();
  counting();
  EXPECT_EQ(calls, 2);
}

// A move-only closure (a buffer held by unique_ptr) cannot go into a
// std::function at all; a task takes it and frees it with the task.
TEST(TaskFunction, TakesMoveOnlyClosures) {
  auto buffer = std::make_unique<std::string>("datagram");
  std::string* const seen = buffer.get();
  std::string received;
  TaskFunction task([owned = std::move(buffer), &received] { received = *owned; });
  TaskFunction moved(std::move(task));
  moved();
  EXPECT_EQ(received, *seen);
}

}  // namespace

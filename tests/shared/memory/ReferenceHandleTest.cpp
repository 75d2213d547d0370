// The reference handle: balanced counts through copies and moves, and one
// release on every way a work queue can end a task that carries a handle.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shared/memory/ReferenceCountedObject.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/runtime/TaskExecutor.h"
#include "support/TaskGate.h"

namespace {

// Counts every add and release, and whether the last release deleted it.
class CountedObject : public ReferenceCountedObject {
 public:
  explicit CountedObject(std::atomic<int>* deletions) : m_deletions(deletions) {}
  ~CountedObject() override { ++*m_deletions; }

  // Overridden so that the handle's calls are counted on their way to the real reference count.
  void __add_a_reference() override {
    ++adds;
    ReferenceCountedObject::__add_a_reference();
  }
  void __release_a_reference() override {
    // Counted before the base call, because that call may delete this object and its counters with
    // it.
    ++releases;
    ReferenceCountedObject::__release_a_reference();
  }

  std::atomic<int> adds{0};
  std::atomic<int> releases{0};

 private:
  // Points outside the object, since the deletion count is read after the object is gone.
  std::atomic<int>* m_deletions;
};

class ReferenceHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    object = new CountedObject(&deletions);
    object->__add_a_reference();  // the test's own, the baseline
  }
  // Runs after each test of the fixture. A count of 1 means that the handles gave back what they
  // took, and adds may exceed releases only by the baseline. The final release must then delete
  // the object.
  void TearDown() override {
    EXPECT_EQ(object->getRefCount(), 1u) << "back at the baseline";
    EXPECT_EQ(object->adds.load(), object->releases.load() + 1);
    object->__release_a_reference();
    EXPECT_EQ(deletions.load(), 1);
  }

  std::atomic<int> deletions{0};
  CountedObject* object = nullptr;
};

TEST_F(ReferenceHandleTest, CopiesMovesAndAssignmentsKeepTheCountBalanced) {
  {
    ReferenceHandle<CountedObject> first(object);
    EXPECT_EQ(object->getRefCount(), 2u);
    ReferenceHandle<CountedObject> copy(first);
    EXPECT_EQ(object->getRefCount(), 3u) << "a copy takes a reference of its own";
    ReferenceHandle<CountedObject> moved(std::move(copy));
    // The moved-from handle is empty, so its destructor has nothing to release.
    EXPECT_FALSE(copy);
    EXPECT_EQ(object->getRefCount(), 3u) << "a move hands the reference over";

    ReferenceHandle<CountedObject> assigned;
    assigned = first;
    EXPECT_EQ(object->getRefCount(), 4u);
    ReferenceHandle<CountedObject>& same = assigned;
    assigned = same;  // self-assignment keeps exactly one reference
    EXPECT_EQ(object->getRefCount(), 4u);
    // Both handles held a reference. The target drops its own and takes over the other without
    // adding, so 4 becomes 3.
    assigned = std::move(moved);
    EXPECT_EQ(object->getRefCount(), 3u) << "the target's old reference is released";
    // Assigning null releases the reference, leaving the baseline and the one held by first.
    assigned = nullptr;
    EXPECT_EQ(object->getRefCount(), 2u);
    EXPECT_EQ(first.get(), object);
  }
  EXPECT_EQ(deletions.load(), 0);
}

TEST_F(ReferenceHandleTest, AdoptTakesOverAndDetachHandsBackWithoutCounting) {
  object->__add_a_reference();  // as a pool's allocation would
  // Read after the manual add, so any further add would have to come from adopt.
  const int addsBefore = object->adds.load();
  {
    ReferenceHandle<CountedObject> adopted = ReferenceHandle<CountedObject>::adopt(object);
    EXPECT_EQ(object->adds.load(), addsBefore);
    EXPECT_EQ(object->getRefCount(), 2u);
    // Detaching empties the handle but leaves the count at 2, so the caller now owes the release
    // made below.
    CountedObject* raw = adopted.detach();
    EXPECT_FALSE(adopted);
    EXPECT_EQ(raw->getRefCount(), 2u);
    raw->__release_a_reference();
  }
  // A handle built from a null pointer is empty, and resetting it is allowed.
  ReferenceHandle<CountedObject> empty(static_cast<CountedObject*>(nullptr));
  empty.reset();
  EXPECT_FALSE(empty);
}

// There is no baseline reference here: the first handle brings the count to 1 and the second to 2.
// The reset takes it back to 1, and the end of the scope deletes the object.
TEST_F(ReferenceHandleTest, LastHandleDeletesTheObject) {
  std::atomic<int> ownDeletions{0};
  auto* owned = new CountedObject(&ownDeletions);
  {
    ReferenceHandle<CountedObject> a(owned);
    ReferenceHandle<CountedObject> b(a);
    a.reset();
    EXPECT_EQ(ownDeletions.load(), 0);
  }
  EXPECT_EQ(ownDeletions.load(), 1);
}

// Every way the queue can end a task: the closure's handle is released once,
// and only a task that ran touched the object.
struct TaskEnding {
  const char* name;
  // Whether the task's body is expected to run; the reference must be released in either case.
  bool runs;
  // Submits the task while the dispatcher is held by a gate; returns submit's answer.
  std::function<bool(TaskExecutor&, std::function<void()>)> submit;
};

constexpr uint64_t kOwnerTag = 42;

const std::vector<TaskEnding>& taskEndings() {
  static const std::vector<TaskEnding> endings = {
      {"run", true, [](TaskExecutor& q, std::function<void()> t) { return q.submit("t", std::move(t)); }},
      {"refused by a stopped queue", false,
       [](TaskExecutor& q, std::function<void()> t) {
         // Never started, so it refuses the task.
         TaskExecutor stopped;
         (void)q;
         return stopped.submit("t", std::move(t));
       }},
      {"refused by a full bounded queue", false,
       [](TaskExecutor& q, std::function<void()> t) {
         q.maxQueueSize = 1;
         // The gate's task is already running, so the filler takes the only waiting place and the
         // next bounded submit is refused.
         EXPECT_TRUE(q.submit("filler", [] {}, TaskExecutor::kBounded));
         return q.submit("t", std::move(t), TaskExecutor::kBounded);
       }},
      {"cancelled", false,
       [](TaskExecutor& q, std::function<void()> t) {
         const bool queued = q.submit("t", std::move(t), 0, kOwnerTag);
         // The gate still holds the dispatcher, so the task is waiting and can be cancelled by its
         // tag.
         q.cancelLambda(kOwnerTag);
         return queued;
       }},
      {"dropped with the accept switch off", false,
       [](TaskExecutor& q, std::function<void()> t) {
         q.setAcceptingWork(false);
         const bool answer = q.submit("t", std::move(t));
         // Switched on again so that the test's later drain task is accepted.
         q.setAcceptingWork(true);
         return answer;
       }},
      {"discarded by a reset", false,
       [](TaskExecutor& q, std::function<void()> t) {
         const bool queued = q.submit("t", std::move(t));
         q.reset();
         return queued;
       }},
  };
  return endings;
}

TEST_F(ReferenceHandleTest, EveryTaskEndingReleasesTheClosuresReferenceOnce) {
  for (const TaskEnding& ending : taskEndings()) {
    SCOPED_TRACE(ending.name);
    // A new queue for each ending, so that a lowered size limit or a reset does not carry over to
    // the next one.
    TaskExecutor queue;
    queue.name = "handleTest";
    queue.start();
    TaskGate gate;
    ASSERT_TRUE(queue.submit("gate", gate.task()));
    // From here the dispatcher is busy inside the gate, so a task submitted now cannot run before
    // the gate opens.
    ASSERT_TRUE(gate.waitUntilEntered());

    const int releasesBefore = object->releases.load();
    std::atomic<bool> ran{false};
    {
      // This handle ends before the gate opens. A task that runs therefore sees two references,
      // the baseline and its closure's own, which is what the body checks for.
      ReferenceHandle<CountedObject> held(object);
      ending.submit(queue, [held, &ran] { ran = held->getRefCount() >= 2; });
    }
    gate.open();
    // Returns once the queue has worked through to this task, so a queued task that was going to
    // run has run.
    ASSERT_TRUE(queue.submitAndWait("drain", [] {}));
    queue.stop();

    EXPECT_EQ(ran.load(), ending.runs);
    EXPECT_EQ(object->getRefCount(), 1u);
    // Passing the closure along may copy it and add further pairs of adds and releases. The test
    // therefore requires a balance here, and below only a minimum of one release.
    EXPECT_EQ(object->adds.load(), object->releases.load() + 1);
    EXPECT_GE(object->releases.load(), releasesBefore + 1);
  }
}

}  // namespace

// A reference on the group that a part of it belongs to, held for as long
// as a task the part posted exists (run, refused or dropped unrun), and the
// way back to the part. One pointer wide, so that a datagram's task still
// fits inside the queue's task without allocating.
//
// Threads: made on the thread that posts, released on whichever destroys
// the task; the group's count is atomic.
#pragma once

// Part has a member m_owner with holdGroup and releaseGroup, and befriends
// PartTaskHold<Part>.
template <typename Part>
class PartTaskHold {
 public:
  explicit PartTaskHold(Part* part) : m_part(part) { m_part->m_owner.holdGroup(); }
  PartTaskHold(PartTaskHold&& other) noexcept : m_part(other.m_part) { other.m_part = nullptr; }
  PartTaskHold(const PartTaskHold&) = delete;
  PartTaskHold& operator=(const PartTaskHold&) = delete;
  PartTaskHold& operator=(PartTaskHold&&) = delete;
  ~PartTaskHold() {
    if (m_part != nullptr) {
      m_part->m_owner.releaseGroup();
    }
  }
  Part* operator->() const { return m_part; }

 private:
  Part* m_part;
};

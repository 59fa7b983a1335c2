// A thread beside a test that forks children which go on running test code.
//
// The sanitizers' allocator has no fork handler: a child forked while such
// a thread is inside malloc inherits the allocator's lock, held, and hangs
// at its first allocation.  So a host simulator's thread holds the gate
// while it runs and opens it while it waits; a fork waits until every
// holder waits.
#pragma once

namespace tola_test {

// Held for the life of a thread beside the test.
class ForkGateHold {
 public:
  ForkGateHold();
  ~ForkGateHold();
  ForkGateHold(const ForkGateHold &) = delete;
  ForkGateHold &operator=(const ForkGateHold &) = delete;
};

// Open while the holding thread waits (a no-op on a thread that holds nothing).
class ForkGateOpen {
 public:
  ForkGateOpen();
  ~ForkGateOpen();
  ForkGateOpen(const ForkGateOpen &) = delete;
  ForkGateOpen &operator=(const ForkGateOpen &) = delete;

 private:
  bool was_held_;
};

}  // namespace tola_test

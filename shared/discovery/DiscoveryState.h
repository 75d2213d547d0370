// The process-wide state of discovery: the one recursive lock that guards
// every tracker of the discovery manager, and the fetchers that are running
// or have finished and wait for housekeeping to delete them. Made once per
// loaded library and handed to the engine, so that fetch threads, which
// outlive no library but may outlive a manager's tasks, always find it.
//
// Threads: any, under the lock.
#pragma once

#include <list>
#include <set>

#include "shared/runtime/ThreadAnnotations.h"

class UrlRetriever;

class DiscoveryState {
 public:
  DiscoveryState() = default;
  DiscoveryState(const DiscoveryState&) = delete;
  DiscoveryState& operator=(const DiscoveryState&) = delete;
  // Deletes the finished fetchers; the manager's stop has cancelled and
  // joined the active ones already.
  ~DiscoveryState();

  // Recursive: a listener call may come back into the manager on the same
  // thread while it holds the lock.
  RecursiveMutex lock;
  std::set<UrlRetriever*> activeFetchers HALVEX_GUARDED_BY(lock);
  std::list<UrlRetriever*> finishedFetchers HALVEX_GUARDED_BY(lock);
};

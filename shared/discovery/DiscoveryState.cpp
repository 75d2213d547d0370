/*
 * Deletes the fetchers left on the finished list, holding the lock throughout.
 */
#include "shared/discovery/DiscoveryState.h"

#include "shared/discovery/UrlRetriever.h"

DiscoveryState::~DiscoveryState() {
  RecursiveMutexLock guard(lock);
  for (UrlRetriever* fetcher : finishedFetchers) {
    delete fetcher;
  }
  finishedFetchers.clear();
}

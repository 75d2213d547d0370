/*
 * Runs a blocking host lookup on a detached thread and hands the outcome to callers through a
 * state guarded by the object's lock. The constructor fixes host, families and lookup function;
 * start launches the thread, which looks up, filters the addresses in finish and drops its
 * reference. A process-wide count, raised in the constructor and lowered in the destructor, lets a
 * host wait until no resolver is left.
 */
#include "shared/utils/AddressResolver.h"

#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "shared/runtime/ThreadAnnotations.h"

namespace {

bool systemLookup(const char* host, std::vector<sockaddr_storage>& addresses) {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) {
    return false;
  }
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // The size check keeps the copy below inside sockaddr_storage.
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    sockaddr_storage address;
    memset(&address, 0, sizeof(address));
    memcpy(&address, entry->ai_addr, entry->ai_addrlen);
    addresses.push_back(address);
  }
  freeaddrinfo(list);
  return true;
}

// Null selects systemLookup. Each resolver reads this once, at construction, so a swap affects
// only resolvers created later.
std::atomic<AsyncAddressResolver::LookupFunction> g_lookup{nullptr};

// Live resolvers, so an unloading host can wait for stray threads.
struct LiveResolvers {
  Mutex lock;
  std::condition_variable changed;
  int count HALVEX_GUARDED_BY(lock) = 0;
};

// Built in static storage and never destroyed: a detached resolution thread
// may finish after static destruction has begun (a process that exits while
// a lookup hangs), and it still counts itself out. Not on the heap, where it
// would be a leak once the library is unloaded.
LiveResolvers& liveResolvers() {
  alignas(LiveResolvers) static unsigned char storage[sizeof(LiveResolvers)];
  static LiveResolvers* const resolvers = new (storage) LiveResolvers();
  return *resolvers;
}

}  // namespace

AsyncAddressResolver::AsyncAddressResolver(const char* host, const std::vector<int>* families)
    : m_host(host ? host : ""), m_lookup(g_lookup.load()) {
  // Without families the list stays empty, finish keeps no address, and even a successful lookup
  // ends as kFailed.
  if (families != nullptr) {
    m_families = *families;
  }
  if (m_lookup == nullptr) {
    m_lookup = systemLookup;
  }
  LiveResolvers& live = liveResolvers();
  MutexLock guard(live.lock);
  ++live.count;
}

AsyncAddressResolver::~AsyncAddressResolver() {
  LiveResolvers& live = liveResolvers();
  MutexLock guard(live.lock);
  --live.count;
  live.changed.notify_all();
}

void AsyncAddressResolver::addRef() { m_refCount.fetch_add(1); }

void AsyncAddressResolver::releaseRef() {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  if (m_refCount.fetch_sub(1) == 1) {
    delete this;
  }
}

bool AsyncAddressResolver::start() {
  // Taken before the thread exists, since the thread may finish and release before start returns.
  addRef();
  try {
    std::thread(resolverThread, this).detach();
    return true;
  } catch (const std::system_error&) {
    // Moves the state to kFailed and wakes waiters, then the reference meant for the thread is
    // given back.
    finish({}, false);
    releaseRef();
    return false;
  }
}

AsyncAddressResolver::State_t AsyncAddressResolver::waitForResult(int timeoutMs) {
  std::unique_lock<std::recursive_mutex> guard(m_lock);
  // A negative limit counts as 0, which just reports the current state. The predicate covers
  // spurious wake-ups and a result that arrived before the wait.
  m_stateChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                          [this] { return m_state != kPending; });
  return m_state;
}

AsyncAddressResolver::State_t AsyncAddressResolver::getState() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_state;
}

std::vector<sockaddr_storage> AsyncAddressResolver::getResults() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_results;
}

void AsyncAddressResolver::finish(const std::vector<sockaddr_storage>& found, bool lookedUp) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (lookedUp) {
    // Grouped by wanted family, in the order of preference.
    for (const int family : m_families) {
      // With families {AF_INET6, AF_INET} and found v4 a, v6 b, v4 c, the results are b, a, c.
      for (const sockaddr_storage& address : found) {
        if (address.ss_family == family) {
          m_results.push_back(address);
        }
      }
    }
  }
  m_state = m_results.empty() ? kFailed : kResolved;
  m_stateChanged.notify_all();
}

void AsyncAddressResolver::resolverThread(AsyncAddressResolver* resolver) {
  std::vector<sockaddr_storage> found;
  // Runs without m_lock, so waitForResult can still time out while the lookup hangs.
  const bool lookedUp = resolver->m_lookup(resolver->m_host.c_str(), found);
  resolver->finish(found, lookedUp);
  // Must come last: it may delete the resolver.
  resolver->releaseRef();
}

AsyncAddressResolver::LookupFunction AsyncAddressResolver::setLookupFunction(LookupFunction lookup) {
  return g_lookup.exchange(lookup);
}

int AsyncAddressResolver::liveCount() {
  LiveResolvers& live = liveResolvers();
  MutexLock guard(live.lock);
  return live.count;
}

bool AsyncAddressResolver::waitForAllReleased(int timeoutMs) {
  LiveResolvers& live = liveResolvers();
  UniqueMutexLock guard(live.lock);
  return guard.waitFor(live.changed, std::chrono::milliseconds(timeoutMs),
                       [&live]() HALVEX_REQUIRES(live.lock) { return live.count == 0; });
}

// Resolves one host name on a thread of its own, so a caller can wait with a
// time limit of its choosing and walk away from a resolver that hangs. The
// thread and the caller each hold a reference; whoever releases last deletes.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class AsyncAddressResolver {
 public:
  enum State_t { kPending = 0, kResolved = 1, kFailed = 2 };

  // Appends the addresses (port 0) the system returns for host, in its order;
  // false when the lookup fails. Replaceable so tests need no slow resolver.
  using LookupFunction = bool (*)(const char* host, std::vector<sockaddr_storage>& addresses);

  // families: the wanted address families in order of preference (null: none).
  // The new object holds one reference, the creator's.
  AsyncAddressResolver(const char* host, const std::vector<int>* families);

  AsyncAddressResolver(const AsyncAddressResolver&) = delete;
  AsyncAddressResolver& operator=(const AsyncAddressResolver&) = delete;

  virtual void addRef();
  // The release that takes the count to 0 deletes the object.
  virtual void releaseRef();

  // Takes the thread's reference and starts the detached resolution thread.
  // False (and no thread) when the thread cannot be started; the state is then failed.
  bool start();

  // Waits until the state is no longer pending or the limit has passed; returns the state.
  State_t waitForResult(int timeoutMs);
  State_t getState();
  // A copy of the results, taken under the lock.
  std::vector<sockaddr_storage> getResults();

  // The body of the resolution thread.
  static void resolverThread(AsyncAddressResolver* resolver);

  // Swaps the process-wide lookup (null restores the system's); returns the previous one.
  static LookupFunction setLookupFunction(LookupFunction lookup);
  // Resolvers not yet deleted, and a bounded wait for them all to go. A host
  // that unloads the library must not do so while a resolution thread may still
  // return into it.
  static int liveCount();
  static bool waitForAllReleased(int timeoutMs);

 protected:
  virtual ~AsyncAddressResolver();

 private:
  void finish(const std::vector<sockaddr_storage>& found, bool lookedUp);

  std::string m_host;
  std::vector<sockaddr_storage> m_results;
  std::recursive_mutex m_lock;
  std::condition_variable_any m_stateChanged;
  State_t m_state = kPending;
  std::atomic<int> m_refCount{1};
  std::vector<int> m_families;
  LookupFunction m_lookup;
};

/*
 * Checks an asynchronous address resolver and the destination helper built on it, mostly with fake
 * lookups put in place of the system's. A resolver is created on the heap, started, waited for,
 * read and then released; its lookup thread holds a reference too, so a caller may give up before
 * the answer comes. The lookup function, the live count and the gate of the blocking fake are
 * shared by the whole process, which is why TearDown must bring them back to rest after a test.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "shared/utils/AddressResolver.h"
#include "shared/Utils.h"
#include "support/CapturingLogger.h"

namespace {

using std::chrono::milliseconds;

// Zeroing the storage leaves the port at 0, hence the ":0" in the expected descriptions. The text
// must be a valid literal, since the result of inet_pton is not checked.
sockaddr_storage v4(const char* text) {
  sockaddr_storage storage;
  memset(&storage, 0, sizeof(storage));
  auto* address = reinterpret_cast<sockaddr_in*>(&storage);
  address->sin_family = AF_INET;
  inet_pton(AF_INET, text, &address->sin_addr);
  return storage;
}

sockaddr_storage v6(const char* text) {
  sockaddr_storage storage;
  memset(&storage, 0, sizeof(storage));
  auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
  address->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &address->sin6_addr);
  return storage;
}

// A lookup that answers two IPv4 and one IPv6 address (IPv6 in the middle), and
// one that blocks until the test lets it go.
struct FakeLookups {
  static bool mixed(const char*, std::vector<sockaddr_storage>& out) {
    out = {v4("192.0.2.1"), v6("2001:db8::1"), v4("192.0.2.2")};
    return true;
  }

  static std::mutex mutex;
  static std::condition_variable released;
  static bool letGo;
  // The wait gives up the mutex, so release can set the flag meanwhile. The flag stays true
  // afterwards: a later lookup returns at once unless the test sets it back to false.
  static bool slow(const char* host, std::vector<sockaddr_storage>& out) {
    std::unique_lock<std::mutex> guard(mutex);
    released.wait(guard, [] { return letGo; });
    out = {v4("192.0.2.9")};
    return true;
  }
  static void release() {
    std::lock_guard<std::mutex> guard(mutex);
    letGo = true;
    released.notify_all();
  }
};
std::mutex FakeLookups::mutex;
std::condition_variable FakeLookups::released;
bool FakeLookups::letGo = false;

class AddressResolverTest : public ::testing::Test {
 protected:
  // The order matters: a lookup blocked in the slow fake must be let go first, or its thread would
  // keep its resolver and the wait below would run into its 10 second limit. Clearing the fake
  // keeps it away from the test of the system lookup, which installs none.
  void TearDown() override {
    FakeLookups::release();
    AsyncAddressResolver::setLookupFunction(nullptr);
    EXPECT_TRUE(AsyncAddressResolver::waitForAllReleased(10000));
  }

  // Runs the protocol of use and returns the results.
  static std::vector<sockaddr_storage> resolve(const char* host, std::vector<int> families,
                                               AsyncAddressResolver::State_t& state) {
    auto* resolver = new AsyncAddressResolver(host, &families);
    EXPECT_TRUE(resolver->start());
    state = resolver->waitForResult(10000);
    // Taken as a copy before releaseRef, because the object may be gone once this reference is
    // dropped.
    std::vector<sockaddr_storage> results = resolver->getResults();
    resolver->releaseRef();
    return results;
  }
};

TEST_F(AddressResolverTest, ResultsFollowTheWantedFamiliesInOrder) {
  AsyncAddressResolver::setLookupFunction(FakeLookups::mixed);
  AsyncAddressResolver::State_t state;

  std::vector<sockaddr_storage> results = resolve("two-and-one", {AF_INET}, state);
  EXPECT_EQ(state, AsyncAddressResolver::kResolved);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].ss_family, AF_INET);
  EXPECT_EQ(results[1].ss_family, AF_INET);

  // The order of the families wins over that of the lookup: the IPv6 address, second in the
  // answer, comes first, and the two IPv4 addresses keep their relative order.
  results = resolve("two-and-one", {AF_INET6, AF_INET}, state);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].ss_family, AF_INET6);
  EXPECT_EQ(Utils::describeAddressAndPort(&results[1]), "192.0.2.1:0");
  EXPECT_EQ(Utils::describeAddressAndPort(&results[2]), "192.0.2.2:0");

  // A family listed twice is appended twice; no wanted family means failure.
  EXPECT_EQ(resolve("two-and-one", {AF_INET6, AF_INET6}, state).size(), 2u);
  // The lookup itself succeeds here; the state is still kFailed because no address was selected.
  EXPECT_TRUE(resolve("two-and-one", {}, state).empty());
  EXPECT_EQ(state, AsyncAddressResolver::kFailed);
}

TEST_F(AddressResolverTest, SystemLookupOfLocalhostAndAnInvalidName) {
  AsyncAddressResolver::State_t state;
  std::vector<sockaddr_storage> results = resolve("localhost", {AF_INET}, state);
  EXPECT_EQ(state, AsyncAddressResolver::kResolved);
  ASSERT_FALSE(results.empty());
  for (const sockaddr_storage& address : results) {
    EXPECT_EQ(Utils::describeAddressAndPort(&address), "127.0.0.1:0");
  }

  const auto started = std::chrono::steady_clock::now();
  // The top-level domain "invalid" is reserved and never resolves. The 5 second bound is shorter
  // than the 10 second wait in resolve, so this checks for a real failure and not for a caller
  // that ran out of time.
  EXPECT_TRUE(resolve("no-such-host.invalid", {AF_INET, AF_INET6}, state).empty());
  EXPECT_EQ(state, AsyncAddressResolver::kFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(5000));
}

TEST_F(AddressResolverTest, CallerThatGivesUpLeavesTheObjectToTheThread) {
  FakeLookups::letGo = false;
  AsyncAddressResolver::setLookupFunction(FakeLookups::slow);
  const int liveBefore = AsyncAddressResolver::liveCount();

  const std::vector<int> families = {AF_INET};
  auto* resolver = new AsyncAddressResolver("slow", &families);
  ASSERT_TRUE(resolver->start());
  EXPECT_EQ(resolver->waitForResult(50), AsyncAddressResolver::kPending);
  EXPECT_TRUE(resolver->getResults().empty());
  resolver->releaseRef();
  // The test has dropped its reference, so the one extra live object is held by the blocked
  // thread.
  EXPECT_EQ(AsyncAddressResolver::liveCount(), liveBefore + 1);

  // The late answer lands in an object only the thread still holds, which then goes.
  FakeLookups::release();
  EXPECT_TRUE(AsyncAddressResolver::waitForAllReleased(10000));
  EXPECT_EQ(AsyncAddressResolver::liveCount(), 0);
}

TEST_F(AddressResolverTest, DestinationGivesUpOnASlowNameAtItsLimit) {
  FakeLookups::letGo = false;
  AsyncAddressResolver::setLookupFunction(FakeLookups::slow);
  CapturingLogger logger;
  const ScopedLogger installed(&logger);
  sockaddr_storage destination;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Utils::makeIpDestination("slow.example", 80, &destination, 0), -1);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, milliseconds(Utils::kHostNameResolutionLimitMs - 50));
  EXPECT_LT(elapsed, milliseconds(Utils::kHostNameResolutionLimitMs * 8));
  EXPECT_TRUE(logger.contains(ILogger::error, "IP", "failed to resolve address 'slow.example'"));
  // The abandoned lookup is still blocked and keeps its resolver; TearDown lets it go.
  EXPECT_EQ(AsyncAddressResolver::liveCount(), 1);
}

TEST_F(AddressResolverTest, DestinationTakesThePreferredFamily) {
  AsyncAddressResolver::setLookupFunction(FakeLookups::mixed);
  sockaddr_storage destination;
  // The helper returns the length of the address structure: 28 for sockaddr_in6, 16 for
  // sockaddr_in. With AF_INET6 it passes over the IPv4 address that leads the answer. The
  // description puts a dot before an IPv6 port and a colon before an IPv4 one.
  EXPECT_EQ(Utils::makeIpDestination("two-and-one", 7, &destination, AF_INET6), 28);
  EXPECT_EQ(Utils::describeAddressAndPort(&destination), "2001:db8::1.7");
  EXPECT_EQ(Utils::makeIpDestination("two-and-one", 7, &destination, 0), 16);
  EXPECT_EQ(Utils::describeAddressAndPort(&destination), "192.0.2.1:7");
}

}  // namespace

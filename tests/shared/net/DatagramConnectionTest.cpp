/*
 * Checks the state a datagram connection keeps by itself: its names, log tag, addresses, ids and
 * extra destinations. BareConnection stubs out the transport so that the shared base can be built
 * alone, and a UdpSocketConnection is added only to compare its log tag prefix. No connection is
 * started here, so the socket getters and recv are expected to report -1.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/net/IDatagramSocketConnection.h"
#include "shared/net/UdpSocketConnection.h"

namespace {

// The base alone, with the transport left out.
class BareConnection : public IDatagramSocketConnection {
 public:
  using IDatagramSocketConnection::IDatagramSocketConnection;
  bool start() override { return true; }
  bool stop() override { return true; }
  void enqueue(IPooledPacket*) override {}
  void enqueue(ReferencedBuffer*) override {}
  bool isQueueEmpty() override { return true; }
};

TEST(DatagramConnection, NamesTagsAndDescriptor) {
  BareConnection unnamed(nullptr, IDatagramSocketConnection::kPooledPackets, nullptr, 0);
  EXPECT_EQ(unnamed.getName(), "?");
  EXPECT_STREQ(unnamed.getLogTag(), "dgs.?");
  // Unset addresses are empty and unset ports are -1, so both the receive and the transmit half
  // read ":-1".
  EXPECT_EQ(unnamed.getDescriptor(), ":-1/:-1");
  UdpSocketConnection udp(nullptr, IDatagramSocketConnection::kPooledPackets, nullptr, 0);
  EXPECT_STREQ(udp.getLogTag(), "udp.?");

  BareConnection named("g1", IDatagramSocketConnection::kPooledPackets, nullptr, 0);
  EXPECT_STREQ(named.getInternalName(), "");
  named.setExternalName("outside");
  EXPECT_STREQ(named.getInternalName(), "outside");
  // The external name feeds the internal name only; the log tag stays with the constructor's name.
  EXPECT_STREQ(named.getLogTag(), "dgs.g1");
  named.setRxAddress("239.1.2.3");
  named.setRxPort(5000);
  named.setTxAddress("10.0.0.1");
  named.setTxPort(6000);
  EXPECT_EQ(named.getDescriptor(), "239.1.2.3:5000/10.0.0.1:6000");
  named.setInternalId(-7);
  EXPECT_EQ(named.getInternalId(), -7);

  EXPECT_EQ(named.recv(nullptr, 10), -1);
  EXPECT_EQ(named.getRxSocket(), -1);
  EXPECT_EQ(named.getTxSocket(), -1);
}

TEST(DatagramConnection, AdditionalDestinationsReplaceTheCallersVector) {
  BareConnection connection("g", IDatagramSocketConnection::kPooledPackets, nullptr, 0);
  connection.addAdditionalTx("10.0.0.2", 7000);
  connection.addAdditionalTx("10.0.0.3", 7001);
  // Three stale entries against two real ones: appending would give five and overwriting in place
  // would leave three.
  std::vector<IDatagramSocketConnection::_AddressPortPair_t> pairs = {{"stale", 1}, {"stale", 2}, {"stale", 3}};
  connection.getAdditionalTxVector(&pairs);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].address, "10.0.0.2");
  EXPECT_EQ(pairs[0].port, 7000);
  EXPECT_EQ(pairs[1].address, "10.0.0.3");
  EXPECT_EQ(pairs[1].port, 7001);
  // Has no expectation: a null vector just has to be tolerated.
  connection.getAdditionalTxVector(nullptr);
}

}  // namespace

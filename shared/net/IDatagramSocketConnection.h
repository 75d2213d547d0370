// A datagram endpoint: receives on one address and port, sends to one address
// and port (and to further destinations), and reports its state and every
// datagram to one receiver. Holds the configuration every endpoint shares;
// the transport belongs to the derived classes.
//
// Setters are for a stopped connection: the configuration is read at start
// and again at every reconnection. The owner calls stop before deleting; the
// destructor does not stop a running connection.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/net/IPacketReceiver.h"
#include "shared/memory/IPooledPacket.h"
#include "shared/config/NetworkValues.h"

class ReferencedBuffer;

class IDatagramSocketConnection {
 public:
  // What the send queue carries: 0 pooled packets, anything else ReferencedBuffers.
  enum PacketType_t : uint32_t { kPooledPackets = 0, kReferencedBuffers = 1 };

  struct _AddressPortPair_t {
    std::string address;
    int32_t port = 0;
  };

  struct _AdditionalTx_t {
    std::string address;
    int32_t port = 0;
    unsigned char destination[28] = {};  // filled at start
    int32_t destinationLength = 0;       // 0 until filled
  };

  static constexpr int kDefaultMulticastRejoinSecs = 10;

  // name: null is named "?".
  IDatagramSocketConnection(const char* name, PacketType_t packetType, IPacketReceiver* receiver, uint64_t ctx);
  IDatagramSocketConnection(const IDatagramSocketConnection&) = delete;
  IDatagramSocketConnection& operator=(const IDatagramSocketConnection&) = delete;
  virtual ~IDatagramSocketConnection() = default;

  virtual void setInterfaceName(const char* name) { m_interfaceName = name ? name : ""; }
  virtual void setRxAddress(const char* address) { m_rxAddress = address ? address : ""; }
  virtual void setRxPort(int port) { m_rxPort = port; }
  virtual void setTxAddress(const char* address) { m_txAddress = address ? address : ""; }
  virtual void setTxPort(int port) { m_txPort = port; }
  virtual void setTxPriority(ConfigurationObjects::TxPriority_t priority) { m_txPriority = priority; }
  // Below 1 keeps the system default.
  virtual void setTxTtl(int ttl) { m_txTtl = ttl; }
  virtual void setMulticastRejoinSecs(int secs) { m_multicastRejoinSecs = secs; }
  // Leading bytes of every queued ReferencedBuffer that are not sent.
  virtual void setReferencedBufferTxOffset(size_t offset) { m_referencedBufferTxOffset = offset; }
  virtual void setInternalId(int16_t id) { m_internalId = id; }
  virtual int16_t getInternalId() { return m_internalId; }
  virtual void setExternalName(const char* name) { m_externalName = name ? name : ""; }
  // The external name (empty until set), not the log tag.
  virtual const char* getInternalName() { return m_externalName.c_str(); }

  // True when the connection has been set going; the transport's outcome is
  // reported later through the receiver.
  virtual bool start() = 0;
  // Waits for the connection's threads; no receiver call comes after it.
  virtual bool stop() = 0;
  // The packet belongs to the connection from here on; it is released once
  // sent, dropped or refused.
  virtual void enqueue(IPooledPacket* packet) = 0;
  // The connection takes a reference of its own; the caller keeps its own.
  virtual void enqueue(ReferencedBuffer* buffer) = 0;
  virtual bool isQueueEmpty() = 0;

  // Synchronous receive; -1: not supported.
  virtual int recv(IPooledPacket* packet, int timeoutMs) { return -1; }
  // "rxAddress:rxPort/txAddress:txPort".
  virtual std::string getDescriptor();
  virtual int getRxSocket() { return -1; }
  virtual int getTxSocket() { return -1; }
  // Validated and resolved only when the connection starts.
  virtual void addAdditionalTx(const char* address, int port);
  // Replaces the vector's contents with the additional destinations, in order.
  virtual void getAdditionalTxVector(std::vector<_AddressPortPair_t>* out);

  // The log tag.
  const char* getLogTag() const { return m_logTag; }
  const std::string& getName() const { return m_name; }

 protected:
  void setLogTag(const char* prefix);

  char m_logTag[256] = {};
  int16_t m_internalId = 0;
  std::string m_externalName;
  std::string m_name;
  PacketType_t m_packetType;
  IPacketReceiver* m_receiver;  // not owned
  uint64_t m_ctx;
  std::string m_interfaceName;
  std::string m_rxAddress;
  std::string m_txAddress;
  int32_t m_rxPort = -1;
  int32_t m_txPort = -1;
  int32_t m_multicastRejoinSecs = kDefaultMulticastRejoinSecs;
  ConfigurationObjects::TxPriority_t m_txPriority = ConfigurationObjects::priVoice;
  int32_t m_txTtl = -1;
  size_t m_referencedBufferTxOffset = 0;
  std::vector<_AdditionalTx_t> m_additionalTx;
};

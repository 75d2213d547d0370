/*
 * Builds the log tag and the address text from a connection's settings and keeps its extra
 * destinations, which are stored here unchecked.
 */
#include "shared/net/IDatagramSocketConnection.h"

#include <cstdio>

IDatagramSocketConnection::IDatagramSocketConnection(const char* name, PacketType_t packetType,
                                                     IPacketReceiver* receiver, uint64_t ctx)
    : m_name(name ? name : "?"), m_packetType(packetType), m_receiver(receiver), m_ctx(ctx) {
  setLogTag("dgs.");
}

void IDatagramSocketConnection::setLogTag(const char* prefix) {
  // Reads m_name, so the name must be set first; a tag over 255 characters is cut to fit the
  // buffer.
  snprintf(m_logTag, sizeof(m_logTag), "%s%s", prefix, m_name.c_str());
}

std::string IDatagramSocketConnection::getDescriptor() {
  // Sixteen bytes hold any 32-bit port: ":-2147483648" takes 12 and the terminator one. A port
  // never set shows as ":-1".
  char rxPort[16];
  char txPort[16];
  snprintf(rxPort, sizeof(rxPort), ":%d", m_rxPort);
  snprintf(txPort, sizeof(txPort), ":%d", m_txPort);
  return m_rxAddress + rxPort + "/" + m_txAddress + txPort;
}

void IDatagramSocketConnection::addAdditionalTx(const char* address, int port) {
  _AdditionalTx_t entry;
  entry.address = address ? address : "";
  entry.port = port;
  m_additionalTx.push_back(entry);
}

void IDatagramSocketConnection::getAdditionalTxVector(std::vector<_AddressPortPair_t>* out) {
  if (out == nullptr) {
    return;
  }
  out->clear();
  for (const _AdditionalTx_t& entry : m_additionalTx) {
    out->push_back({entry.address, entry.port});
  }
}

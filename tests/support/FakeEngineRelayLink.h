// A relay link an engine test hands the engine through its link factory. It
// matches clusters as the real link does (a real, never started Leaf is
// configured beside it for that), gives out stream tokens, and writes every
// control call to a journal that outlives it, so a test sees the stop and the
// deletion of a link the engine has already dropped.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/EngineRelayLink.h"
#include "npleaf/Leaf.h"

class FakeEngineRelayLink final : public IEngineRelayLink {
 public:
  // Every link of a test writes here, each line prefixed with its number.
  class Journal {
   public:
    void write(int link, const std::string& what) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.push_back(std::to_string(link) + ":" + what);
    }
    std::vector<std::string> take() {
      std::lock_guard<std::mutex> lock(m_mutex);
      std::vector<std::string> lines;
      lines.swap(m_lines);
      return lines;
    }

   private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
  };

  FakeEngineRelayLink(int number, std::shared_ptr<Journal> journal)
      : number(number), m_journal(std::move(journal)), m_matcher(nullptr, nullptr, "device", "node") {}
  ~FakeEngineRelayLink() override { m_journal->write(number, "deleted"); }

  // Only an identity for the engine and the groups.
  Leaf* getLeaf() override { return reinterpret_cast<Leaf*>(this); }
  uint16_t registerStream(IStreamNotifications*, const char*, const char*, const char*, int, const char*, int, bool,
                          uint32_t) override {
    m_journal->write(number, "register");
    return ++m_lastToken;
  }
  void unregisterStream(uint16_t) override { m_journal->write(number, "unregister"); }
  void sendStreamBlob(uint16_t, ReferencedBuffer*, bool) override {}
  bool isOutboundQueueEmpty() override { return true; }
  std::string getDescriptor() override { return "fake:" + std::to_string(number); }

  bool configure(const ConfigurationObjects::NexpostCluster& cluster) override {
    configured = cluster;
    return m_matcher.configure(&cluster);
  }
  bool matchesConfiguration(const ConfigurationObjects::NexpostCluster& cluster) override {
    return m_matcher.matchesConfiguration(&cluster);
  }
  void start() override { m_journal->write(number, "start"); }
  void stop() override { m_journal->write(number, "stop"); }
  void performHouseKeeping() override { m_journal->write(number, "housekeeping"); }
  void sendRoundtripRequest() override { m_journal->write(number, "roundtrip"); }

  int32_t& useCount() override { return m_useCount; }
  int32_t& connectCount() override { return m_connectCount; }
  uint64_t& lingerDeadlineMs() override { return m_lingerDeadlineMs; }

  const int number;
  ConfigurationObjects::NexpostCluster configured;

 private:
  const std::shared_ptr<Journal> m_journal;
  Leaf m_matcher;
  uint16_t m_lastToken = 0;
  int32_t m_useCount = 0;
  int32_t m_connectCount = 0;
  uint64_t m_lingerDeadlineMs = 0;
};

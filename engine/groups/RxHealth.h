// The counters of a group's receive path: the traffic that reached the
// receive task and one health counter per kind of failure, with the pacing
// of the failure line and the health report (at most one of each per
// interval).
//
// Threads: "engineMainQ" only (the group's receive task and reports).
#pragma once

#include <cstdint>

#include "shared/config/GroupReports.h"

class RxHealth {
 public:
  // Threads: "engineMainQ" only, as the receive task.
  // An error line and a health report at most this often.
  static constexpr uint64_t kHealthReportIntervalMs = 30000;

  enum Counted_t { notCounted, counted, countedReportDue };

  // Counts the failure of that status (GroupRx::Status_t); when a report is
  // due, logs its line (about self, detail as the line shows it: a length,
  // a payload type) and marks the report as sent. The caller sends the
  // report, then stamps the error time.
  Counted_t count(uint32_t status, uint64_t now, uint64_t detail, const void* self);
  void stampError(uint64_t now) { m_report.lastErrorTs = now; }

  void countArrival(size_t length) {
    ++m_traffic.packets;
    m_traffic.bytes += length;
  }
  void countTalkerError() { ++m_traffic.errors; }
  void resetTraffic() { m_traffic = ConfigurationObjects::TrafficCounter(); }

  const ConfigurationObjects::TrafficCounter& traffic() const { return m_traffic; }
  const ConfigurationObjects::GroupHealthReport& report() const { return m_report; }
  ConfigurationObjects::GroupHealthReport& report() { return m_report; }

 private:
  // The counter of a status and its line; null for a status that counts
  // nothing.
  uint64_t* counterFor(uint32_t status, uint64_t detail, const void* self, char* message, size_t size);

  ConfigurationObjects::TrafficCounter m_traffic;
  ConfigurationObjects::GroupHealthReport m_report;
  bool m_reportSent = false;
  uint64_t m_lastReportMs = 0;
};

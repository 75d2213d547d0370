// Application data out: the registered RTP payload ids whose received
// packets go to the application.
#include "engine/groups/Group.h"
#include "shared/log/Logger.h"

// --- RTP handlers ------------------------------------------------------------------

bool Group::registerRtpHandler(uint16_t payloadId) {
  if (m_config.type != ConfigurationObjects::Group::gtAudio) {
    g_logger->w(kLogTag, "failed to register payload id - not an audio group");
    return false;
  }
  m_rtpHandlers.insert(payloadId);
  return true;
}

bool Group::unregisterRtpHandler(uint16_t payloadId) {
  if (m_config.type != ConfigurationObjects::Group::gtAudio) {
    g_logger->w(kLogTag, "failed to unregister payload id - not an audio group");
    return false;
  }
  m_rtpHandlers.erase(payloadId);
  return true;
}

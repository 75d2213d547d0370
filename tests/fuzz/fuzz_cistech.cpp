// A datagram as the Cistech socket receives it: the announcement and, when it
// reads, the asset it becomes.
#include <cstddef>
#include <cstdint>

#include "shared/discovery/CistechAnnouncement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CistechAnnouncement::Announcement_t announcement;
  if (CistechAnnouncement::parse(data, size, &announcement) == CistechAnnouncement::kRead) {
    const std::string id = CistechAnnouncement::assetId(announcement, "10.0.0.1");
    (void)CistechAnnouncement::makeAsset(announcement, id).group.serialize();
  }
  return 0;
}

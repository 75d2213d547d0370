// Documents from outside: the text read as a group, a bridge, a presence
// descriptor and a time-line event, each that reads written back, with
// nesting and size as the fuzzer likes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/config/Bridge.h"
#include "shared/config/Group.h"
#include "shared/config/PresenceDescriptor.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/timeline/TimelineEvent.h"

namespace {

template <typename Document>
void readAndWrite(const std::string& text) {
  Document document;
  if (document.deserialize(text.c_str())) {
    const Document copy = document;
    (void)copy.serialize();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  readAndWrite<ConfigurationObjects::Group>(text);
  readAndWrite<ConfigurationObjects::Bridge>(text);
  readAndWrite<ConfigurationObjects::PresenceDescriptor>(text);
  ReferenceHandle<TimelineEvent> event(new TimelineEvent());
  event->deserialize(text.c_str());
  return 0;
}

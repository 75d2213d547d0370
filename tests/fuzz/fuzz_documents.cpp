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

// A document read is copied (where deep values would overflow the stack)
// and, where the class writes itself back, written.
template <typename Document>
Document readAndCopy(const std::string& text) {
  Document document;
  document.deserialize(text.c_str());
  return document;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)readAndCopy<ConfigurationObjects::Group>(text).serialize();
  (void)readAndCopy<ConfigurationObjects::Bridge>(text);
  (void)readAndCopy<ConfigurationObjects::PresenceDescriptor>(text).serialize();
  ReferenceHandle<TimelineEvent> event(new TimelineEvent());
  event->deserialize(text.c_str());
  return 0;
}

// The events of HALVEX_GROUP_EVENTS re-posted to "engineMainQ": those with a
// rule of the table are written from it; those whose rule is their own
// follow by hand.
#include "engine/core/GroupEventReposter.h"

#include "engine/groups/Group.h"
#include "shared/config/BlobAndRtpHeader.h"
#include "shared/log/Logger.h"

namespace {

using Copy_t = GroupEventReposter::Copy_t;

// Null text becomes empty text, since a std::string may not be built from null; a subscriber
// handed such a copy sees "" and not null.
std::string copyText(const char* text) { return text != nullptr ? text : ""; }

// Null data gives an empty vector whatever the size says, so the size delivered later is 0 and
// matches the bytes held.
std::vector<uint8_t> copyBytes(const uint8_t* data, size_t size) {
  return data != nullptr ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}

// One copy and one delivery per shape of the table.
Copy_t copyOf(const char* id, const char* detail) {
  // The other overloads build on this one and add their own fields; the macro below passes an
  // event's arguments as they are, and their types pick the overload.
  Copy_t copy;
  copy.id = copyText(id);
  copy.detail = copyText(detail);
  return copy;
}
Copy_t copyOf(const char* id, const char* text, const char* detail) {
  Copy_t copy = copyOf(id, detail);
  copy.text = copyText(text);
  return copy;
}
// The count travels by value; text stays empty for this shape.
Copy_t copyOf(const char* id, size_t count, const char* detail) {
  Copy_t copy = copyOf(id, detail);
  copy.count = count;
  return copy;
}
// Both levels have the same type, so a swapped pair would compile: left comes first here and in
// deliver.
Copy_t copyOf(const char* id, int left, int right, const char* detail) {
  Copy_t copy = copyOf(id, detail);
  copy.left = left;
  copy.right = right;
  return copy;
}
// The bytes are copied in full here, so the reporter's buffer need only last for the call.
Copy_t copyOf(const char* id, const char* text, const uint8_t* data, size_t size, const char* detail) {
  Copy_t copy = copyOf(id, text, detail);
  copy.data = copyBytes(data, size);
  return copy;
}
// Data without a JSON text; the const uint8_t* in second place keeps this overload apart from the
// others.
Copy_t copyOf(const char* id, const uint8_t* data, size_t size, const char* detail) {
  Copy_t copy = copyOf(id, detail);
  copy.data = copyBytes(data, size);
  return copy;
}

using IdEvent_t = void (IGroupNotifications::*)(HALVEX_GROUP_EVENT_PARAMS(Id));
using IdJsonEvent_t = void (IGroupNotifications::*)(HALVEX_GROUP_EVENT_PARAMS(IdJson));
using IdCountEvent_t = void (IGroupNotifications::*)(HALVEX_GROUP_EVENT_PARAMS(IdCount));
using IdVolumeEvent_t = void (IGroupNotifications::*)(HALVEX_GROUP_EVENT_PARAMS(IdVolume));
using IdJsonDataEvent_t = void (IGroupNotifications::*)(HALVEX_GROUP_EVENT_PARAMS(IdJsonData));
using IdDataEvent_t = void (IGroupNotifications::*)(HALVEX_GROUP_EVENT_PARAMS(IdData));

// The type of the member pointer picks the deliver overload, so each event is called with the
// fields its copyOf filled. The pointers passed lead into the copy and die with the task.
void deliver(IGroupNotifications& to, IdEvent_t event, const Copy_t& c) { (to.*event)(c.id.c_str(), c.detail.c_str()); }
void deliver(IGroupNotifications& to, IdJsonEvent_t event, const Copy_t& c) {
  (to.*event)(c.id.c_str(), c.text.c_str(), c.detail.c_str());
}
void deliver(IGroupNotifications& to, IdCountEvent_t event, const Copy_t& c) {
  (to.*event)(c.id.c_str(), c.count, c.detail.c_str());
}
void deliver(IGroupNotifications& to, IdVolumeEvent_t event, const Copy_t& c) {
  (to.*event)(c.id.c_str(), c.left, c.right, c.detail.c_str());
}
// For an empty payload data() may be null, with size 0.
void deliver(IGroupNotifications& to, IdJsonDataEvent_t event, const Copy_t& c) {
  (to.*event)(c.id.c_str(), c.text.c_str(), c.data.data(), c.data.size(), c.detail.c_str());
}
void deliver(IGroupNotifications& to, IdDataEvent_t event, const Copy_t& c) {
  (to.*event)(c.id.c_str(), c.data.data(), c.data.size(), c.detail.c_str());
}

}  // namespace

// Several threads report; a report without an id names no group and is
// dropped rather than copied from null.
bool GroupEventReposter::acceptReport(const char* event, const char* id) {
  // Runs on the reporting thread, before any copy is made or task posted, so a refused report
  // costs the queue nothing.
  if (id == nullptr) {
    g_logger->e(kLogTag, "%s reported without a group id", event);
    return false;
  }
  return true;
}

// Event is deduced from the member pointer and selects the deliver overload at compile time. The
// template can stay in this source file because the methods generated below are its only users.
template <class Event>
void GroupEventReposter::repost(Rule_t rule, const char* event, Event deliverTo, Copy_t&& copy) {
  // This rule is logged here, on the reporting thread, because admit logs nothing for it; the
  // other rules that log do so in the task.
  if (rule == always) {
    g_logger->d(kLogTag, "{%p} %s %s, '%s'", static_cast<void*>(this), event, copy.id.c_str(), copy.text.c_str());
  }
  // The copy is moved into the task, but event is kept as a bare pointer, so callers must pass
  // text that outlives the task, as the string literals from the macro do. The task also keeps
  // this, so the reposter has to outlive its posted tasks.
  m_groups.post(event, [this, rule, event, deliverTo, copy = std::move(copy)] {
    // Asked before the subscriber is looked up, so the log lines and signposts of a rule appear
    // even when nobody listens.
    if (!admit(rule, event, copy.id)) {
      return;
    }
    // Looked up when the task runs, not when the event was reported: a subscriber installed in
    // between still gets the event, one removed in between does not.
    if (IGroupNotifications* const subscriber = m_groups.getGroupSubscriber()) {
      deliver(*subscriber, deliverTo, copy);
    }
  });
}

// Runs inside the task, so it judges the groups as they are then. If a group is reported on and
// deleted before the task's turn, getGroup gives null and the event is dropped.
bool GroupEventReposter::admit(Rule_t rule, const char* event, const std::string& id) {
  switch (rule) {
    case always:
      return true;
    case whileGroup:
      return m_groups.getGroup(id) != nullptr;
    case whileGroupSignposted:
      // The signpost is tied to the group object, so it can be written only once the group is
      // found.
      if (Group* const group = m_groups.getGroup(id)) {
        g_logger->signpostEvent(group, kLogTag, "%s", event);
        return true;
      }
      return false;
    case whileGroupLogged:
      // Logged before the lookup, so a dropped event leaves its line too.
      g_logger->d(kLogTag, "%s: %s", event, id.c_str());
      return m_groups.getGroup(id) != nullptr;
    case payload:
      g_logger->d(kLogTag, "%s: %s", event, id.c_str());
      // Unlike the other rules, this one reports an unknown group as an error instead of dropping
      // the event quietly.
      if (m_groups.getGroup(id) == nullptr) {
        g_logger->e(kLogTag, "%s: %s for an unknown group!", event, id.c_str());
        return false;
      }
      return true;
  }
  // Reached only by a value that is none of the enumerators; such an event is not delivered.
  return false;
}

// ---- the events of the table's rules ---------------------------------------------

#define HALVEX_REPOSTED(event, shape, rule) HALVEX_REPOSTED_##rule(event, shape, rule)
// Writes one whole method. The rule token serves twice: pasted to a macro name it selects this
// macro or the empty one, and here it names the Rule_t enumerator. copyOf sits inside the check,
// so it never sees a null id.
#define HALVEX_REPOSTED_BY_RULE(event, shape, rule)                                            \
  void GroupEventReposter::event(HALVEX_GROUP_EVENT_PARAMS(shape)) {                           \
    if (acceptReport(#event, id)) {                                                            \
      repost(rule, #event, &IGroupNotifications::event, copyOf(HALVEX_GROUP_EVENT_ARGS(shape))); \
    }                                                                                          \
  }
// Each rule in the table needs such a line; a new enumerator also needs its case in admit, or its
// events fall through to false.
#define HALVEX_REPOSTED_whileGroup HALVEX_REPOSTED_BY_RULE
#define HALVEX_REPOSTED_whileGroupSignposted HALVEX_REPOSTED_BY_RULE
#define HALVEX_REPOSTED_whileGroupLogged HALVEX_REPOSTED_BY_RULE
#define HALVEX_REPOSTED_payload HALVEX_REPOSTED_BY_RULE
#define HALVEX_REPOSTED_always HALVEX_REPOSTED_BY_RULE
// Expands to nothing, so an event marked own must have its method written by hand, or it is
// declared but never defined.
#define HALVEX_REPOSTED_own(event, shape, rule)  // written below

// The table is expanded once here, and the helper macros are then undefined to keep them from the
// rest of the source.
HALVEX_GROUP_EVENTS(HALVEX_REPOSTED)

#undef HALVEX_REPOSTED_own
#undef HALVEX_REPOSTED_always
#undef HALVEX_REPOSTED_payload
#undef HALVEX_REPOSTED_whileGroupLogged
#undef HALVEX_REPOSTED_whileGroupSignposted
#undef HALVEX_REPOSTED_whileGroup
#undef HALVEX_REPOSTED_BY_RULE
#undef HALVEX_REPOSTED

// ---- the paired events -----------------------------------------------------------
// The pair changes only when the event is handed on, so reports made before
// the subscriber is installed leave it where it was.

void GroupEventReposter::repostPaired(const char* event, const char* id, const char* detailJson,
                                      PlainEvent_t deliverTo, PairChange_t change, bool signpost) {
  // The checks on the report come first because std::string(id) in the capture below would
  // otherwise be built from null.
  if (!acceptReport(event, id)) {
    return;
  }
  // The texts are copied on the reporting thread; change is a pointer to the Group method that
  // marks or clears the pair, run later on the group found by id.
  m_groups.post(event, [this, event, deliverTo, change, signpost, id = std::string(id), detail = copyText(detailJson)] {
    Group* const group = m_groups.getGroup(id);
    if (group == nullptr) {
      return;
    }
    // Written before the pair is asked, so a repeated event that is not delivered still leaves its
    // signpost.
    if (signpost) {
      g_logger->signpostEvent(group, kLogTag, "%s", event);
    }
    IGroupNotifications* const subscriber = m_groups.getGroupSubscriber();
    // The order of the two tests matters: change alters the group, so it may run only when there
    // is a subscriber to tell. For joined, joined, left, the first mark returns true and is
    // delivered, the second returns false and is dropped, and the clear returns true and delivers
    // the left.
    if (subscriber != nullptr && (group->*change)()) {
      (subscriber->*deliverTo)(id.c_str(), detail.c_str());
    }
  });
}

// Sets the mark that onGroupLeft clears, so a left without a delivered joined before it goes
// nowhere.
void GroupEventReposter::onGroupJoined(const char* id, const char* detailJson) {
  repostPaired("onGroupJoined", id, detailJson, &IGroupNotifications::onGroupJoined, &Group::markJoinNotified,
               false);
}
void GroupEventReposter::onGroupLeft(const char* id, const char* detailJson) {
  repostPaired("onGroupLeft", id, detailJson, &IGroupNotifications::onGroupLeft, &Group::clearJoinNotified, false);
}
// The transmit pair has a mark of its own, separate from the joined one, and asks for signposts.
void GroupEventReposter::onGroupTxStarted(const char* id, const char* detailJson) {
  repostPaired("onGroupTxStarted", id, detailJson, &IGroupNotifications::onGroupTxStarted,
               &Group::markTxStartNotified, true);
}
void GroupEventReposter::onGroupTxEnded(const char* id, const char* detailJson) {
  repostPaired("onGroupTxEnded", id, detailJson, &IGroupNotifications::onGroupTxEnded,
               &Group::clearTxStartNotified, true);
}

// A presence group that connects announces every group it may track, its
// own included, whether or not anyone listens.
void GroupEventReposter::onGroupConnected(const char* id, const char* detailJson) {
  // Written by hand because the task has work to do after the delivery, which no rule of the table
  // covers.
  if (!acceptReport("onGroupConnected", id)) {
    return;
  }
  m_groups.post("onGroupConnected", [this, id = std::string(id), detail = copyText(detailJson)] {
    Group* const group = m_groups.getGroup(id);
    if (group == nullptr) {
      return;
    }
    if (IGroupNotifications* const subscriber = m_groups.getGroupSubscriber()) {
      subscriber->onGroupConnected(id.c_str(), detail.c_str());
    }
    // Comes after the delivery, so the subscriber hears of the connection before presence is
    // updated; other group types stop here.
    if (group->getType() == ConfigurationObjects::Group::gtPresence) {
      m_groups.updatePresenceForEveryGroup();
    }
  });
}

// ---- assets ------------------------------------------------------------------------

// A new asset becomes a group, unless a group of its id is there already.
void GroupEventReposter::onGroupAssetDiscovered(const char* id, const char* json, const char* detailJson) {
  if (!acceptReport("onGroupAssetDiscovered", id)) {
    return;
  }
  // detailJson is not captured: the subscriber gets an empty detail for all three asset events.
  m_groups.post("onGroupAssetDiscovered", [this, id = std::string(id), text = copyText(json)] {
    g_logger->d(kLogTag, "onGroupAssetDiscovered: %s", id.c_str());
    ConfigurationObjects::Group document;
    // Parsed only to see that it can be read; the document is then discarded and
    // createGroupFromAsset is given the text. An unreadable one reaches neither the subscriber nor
    // the group set.
    if (!document.deserialize(text.c_str())) {
      g_logger->e(kLogTag, "onGroupAssetDiscovered: %s cannot deserialize the group configuration", id.c_str());
      return;
    }
    // Checked before the delivery, so an asset whose id is taken is not announced either.
    if (m_groups.getGroup(id) != nullptr) {
      g_logger->w(kLogTag, "onGroupAssetDiscovered: %s already exists", id.c_str());
      return;
    }
    if (IGroupNotifications* const subscriber = m_groups.getGroupSubscriber()) {
      subscriber->onGroupAssetDiscovered(id.c_str(), text.c_str(), "");
    }
    // Outside the subscriber's test: the group is made even when nobody listens, and after the
    // discovery was announced.
    m_groups.createGroupFromAsset(text);
  });
}

void GroupEventReposter::onGroupAssetRediscovered(const char* id, const char* json, const char* detailJson) {
  if (!acceptReport("onGroupAssetRediscovered", id)) {
    return;
  }
  m_groups.post("onGroupAssetRediscovered", [this, id = std::string(id), text = copyText(json)] {
    g_logger->d(kLogTag, "onGroupAssetRediscovered: %s", id.c_str());
    // The opposite test to a discovery: here the group must exist. The text is passed on unparsed,
    // and the group is not changed by it.
    if (m_groups.getGroup(id) == nullptr) {
      g_logger->w(kLogTag, "onGroupAssetRediscovered: %s for an unknown group!", id.c_str());
      return;
    }
    if (IGroupNotifications* const subscriber = m_groups.getGroupSubscriber()) {
      subscriber->onGroupAssetRediscovered(id.c_str(), text.c_str(), "");
    }
  });
}

// Only a group made from the asset goes with it; an application's group of
// the same id stays.
void GroupEventReposter::onGroupAssetUndiscovered(const char* id, const char* json, const char* detailJson) {
  if (!acceptReport("onGroupAssetUndiscovered", id)) {
    return;
  }
  m_groups.post("onGroupAssetUndiscovered", [this, id = std::string(id), text = copyText(json)] {
    g_logger->d(kLogTag, "onGroupAssetUndiscovered: %s", id.c_str());
    if (m_groups.getGroup(id) == nullptr) {
      g_logger->d(kLogTag, "onGroupAssetUndiscovered: %s for an unknown group!", id.c_str());
      return;
    }
    // Told before the deletion below, so the group is still registered while the subscriber
    // handles the event.
    if (IGroupNotifications* const subscriber = m_groups.getGroupSubscriber()) {
      subscriber->onGroupAssetUndiscovered(id.c_str(), text.c_str(), "");
    }
    // False means that the group was kept; the subscriber has heard of the lost asset all the
    // same.
    if (!m_groups.deleteAssetGroup(id)) {
      g_logger->d(kLogTag, "onGroupAssetUndiscovered: %s was not made from the asset and stays", id.c_str());
    }
  });
}

// ---- received blobs ----------------------------------------------------------------
// The payload copy lives in the task: freed after delivery, when the event is
// dropped, and when the queue drops the task.

void GroupEventReposter::onGroupBlobReceived(const char* id, const char* json, const uint8_t* data, size_t size,
                                             const char* detailJson) {
  if (!acceptReport("onGroupBlobReceived", id)) {
    return;
  }
  // copyOf runs while the capture is built, on the reporting thread, so the caller may reuse data
  // once this returns.
  m_groups.post("onGroupBlobReceived",
       [this, copy = copyOf(id, json, data, size, detailJson)] { _internal_onGroupBlobReceived(copy); });
}

// A blob addressed to another node (a valid, non-zero node id not ours) is
// not this node's to deliver.
void GroupEventReposter::_internal_onGroupBlobReceived(const Copy_t& copy) {
  const std::string& id = copy.id;
  g_logger->d(kLogTag, "onGroupBlobReceived: %s", id.c_str());
  // Tested before the parsing, so a blob for an unknown group is not parsed at all.
  if (m_groups.getGroup(id) == nullptr) {
    g_logger->e(kLogTag, "onGroupBlobReceived: %s for an unknown group!", id.c_str());
    return;
  }
  ConfigurationObjects::BlobInfo blobInfo;
  if (!blobInfo.deserialize(copy.text.c_str())) {
    g_logger->w(kLogTag, "onGroupBlobReceived: %s cannot deserialize blob info", id.c_str());
    return;
  }
  // An empty target skips the test and the blob is delivered.
  if (!blobInfo.target.empty()) {
    _HalvexNodeId_t target{};
    // The tests run in this order because target holds a usable id only after the conversion
    // succeeds. Text that is no node id, a null id and our own id all go on to the delivery; only
    // a readable, non-null id that differs from ours returns here.
    if (Utils::nodeIdFromString(blobInfo.target.c_str(), &target) && !Utils::isNullNodeId(&target) &&
        Utils::compareNodeId(&target, &m_engine.getNodeId()) != 0) {
      return;
    }
  }
  if (IGroupNotifications* const subscriber = m_groups.getGroupSubscriber()) {
    // The pointers lead into the task's copy, so the subscriber must copy what it wants to keep.
    subscriber->onGroupBlobReceived(id.c_str(), copy.text.c_str(), copy.data.data(), copy.data.size(),
                                    copy.detail.c_str());
  }
}

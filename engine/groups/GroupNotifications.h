// The group events, declared once: the table below lists each event with the
// shape of its parameters and how the engine re-posts it, and every class
// that speaks the events (the interface, the engine's re-posting, the API's
// delivery) is written from it. Every operation takes the group id first and
// the detail JSON last (which may be null); texts and payload bytes live only
// for the call, so an implementation copies what it keeps. Which thread
// calls an implementation is the implementation's to say.
#pragma once

#include <cstddef>
#include <cstdint>

// X(event, shape, repost), in the order of the interface:
// - shape: the parameters between the id and the detail, named as the
//   callback types of the public header name them (HalvexEventIdJsonFn ...);
//   the comment says what the text or the bytes are;
// - repost: when the engine's task hands the event on (GroupEventReposter.h):
//   whileGroup, while the group exists; whileGroupSignposted, the same with a
//   signpost; whileGroupLogged, the same after a debug line; payload, a debug
//   line and an error for a group that is gone; always, whether or not the
//   group is still there, with a debug line when reported; own, a rule of its
//   own, written by hand.
#define HALVEX_GROUP_EVENTS(X)                                                  \
  X(onGroupCreated, Id, whileGroup)                                             \
  X(onGroupCreateFailed, Id, whileGroup)                                        \
  X(onGroupDeleted, Id, whileGroup)                                             \
  X(onGroupConnected, Id, own)                                                  \
  X(onGroupConnectFailed, Id, whileGroup)                                       \
  X(onGroupDisconnected, Id, whileGroup)                                        \
  X(onGroupJoined, Id, own)                                                     \
  X(onGroupJoinFailed, Id, whileGroup)                                          \
  X(onGroupLeft, Id, own)                                                       \
  X(onGroupTxStarted, Id, own)                                                  \
  X(onGroupTxEnded, Id, own)                                                    \
  X(onGroupTxFailed, Id, whileGroup)                                            \
  X(onGroupTxUsurpedByPriority, Id, whileGroup)                                 \
  X(onGroupMaxTxTimeExceeded, Id, whileGroup)                                   \
  X(onGroupRxStarted, Id, whileGroupSignposted)                                 \
  X(onGroupRxEnded, Id, whileGroupSignposted)                                   \
  X(onGroupRxSpeakersChanged, IdJson, whileGroup) /* the talkers */             \
  X(onGroupRxMuted, Id, whileGroupSignposted)                                   \
  X(onGroupRxUnmuted, Id, whileGroupSignposted)                                 \
  X(onGroupTxMuted, Id, whileGroupSignposted)                                   \
  X(onGroupTxUnmuted, Id, whileGroupSignposted)                                 \
  X(onGroupMembershipCountChanged, IdCount, whileGroup)                         \
  X(onGroupNodeDiscovered, IdJson, whileGroupLogged) /* the node */             \
  X(onGroupNodeRediscovered, IdJson, whileGroupLogged)                          \
  X(onGroupNodeUndiscovered, IdJson, whileGroupLogged)                          \
  X(onGroupAssetDiscovered, IdJson, own) /* the asset's group document */       \
  X(onGroupAssetRediscovered, IdJson, own)                                      \
  X(onGroupAssetUndiscovered, IdJson, own)                                      \
  X(onGroupBlobSent, Id, whileGroup)                                            \
  X(onGroupBlobSendFailed, Id, whileGroup)                                      \
  X(onGroupBlobReceived, IdJsonData, own) /* the blob info, the blob */         \
  X(onGroupRtpSent, Id, whileGroup)                                             \
  X(onGroupRtpSendFailed, Id, whileGroup)                                       \
  X(onGroupRtpReceived, IdJsonData, payload) /* the RTP header, the payload */  \
  X(onGroupRawSent, Id, whileGroup)                                             \
  X(onGroupRawSendFailed, Id, whileGroup)                                       \
  X(onGroupRawReceived, IdData, payload)                                        \
  X(onGroupTimelineEventStarted, IdJson, always) /* the event */                \
  X(onGroupTimelineEventUpdated, IdJson, always)                                \
  X(onGroupTimelineEventEnded, IdJson, always)                                  \
  X(onGroupTimelineReport, IdJson, whileGroup) /* the report */                 \
  X(onGroupTimelineReportFailed, Id, whileGroup)                                \
  X(onGroupTimelineGroomed, IdJson, always) /* {"events":[ids]} */              \
  X(onGroupHealthReport, IdJson, always) /* the report */                       \
  X(onGroupHealthReportFailed, Id, whileGroup)                                  \
  X(onGroupStatsReport, IdJson, always) /* the statistics */                    \
  X(onGroupStatsReportFailed, Id, whileGroup)                                   \
  X(onGroupRxVolumeChanged, IdVolume, whileGroup) /* left and right, percent */ \
  X(onGroupRxDtmf, IdJson, whileGroup) /* the digits */                         \
  X(onGroupReconfigured, Id, whileGroup)                                        \
  X(onGroupReconfigurationFailed, Id, whileGroup)

// The parameter list of a shape, and the same names as arguments.
#define HALVEX_GROUP_EVENT_PARAMS(shape) HALVEX_GROUP_EVENT_PARAMS_##shape
#define HALVEX_GROUP_EVENT_ARGS(shape) HALVEX_GROUP_EVENT_ARGS_##shape

#define HALVEX_GROUP_EVENT_PARAMS_Id const char* id, const char* detailJson
#define HALVEX_GROUP_EVENT_PARAMS_IdJson const char* id, const char* json, const char* detailJson
#define HALVEX_GROUP_EVENT_PARAMS_IdCount const char* id, size_t count, const char* detailJson
#define HALVEX_GROUP_EVENT_PARAMS_IdJsonData \
  const char* id, const char* json, const uint8_t* data, size_t size, const char* detailJson
#define HALVEX_GROUP_EVENT_PARAMS_IdData const char* id, const uint8_t* data, size_t size, const char* detailJson
#define HALVEX_GROUP_EVENT_PARAMS_IdVolume const char* id, int left, int right, const char* detailJson

#define HALVEX_GROUP_EVENT_ARGS_Id id, detailJson
#define HALVEX_GROUP_EVENT_ARGS_IdJson id, json, detailJson
#define HALVEX_GROUP_EVENT_ARGS_IdCount id, count, detailJson
#define HALVEX_GROUP_EVENT_ARGS_IdJsonData id, json, data, size, detailJson
#define HALVEX_GROUP_EVENT_ARGS_IdData id, data, size, detailJson
#define HALVEX_GROUP_EVENT_ARGS_IdVolume id, left, right, detailJson

// One row as the declaration of an implementation's override.
#define HALVEX_GROUP_EVENT_OVERRIDE(event, shape, repost) void event(HALVEX_GROUP_EVENT_PARAMS(shape)) override;

class IGroupNotifications {
 public:
  virtual ~IGroupNotifications() = default;

#define HALVEX_GROUP_EVENT_PURE(event, shape, repost) virtual void event(HALVEX_GROUP_EVENT_PARAMS(shape)) = 0;
  HALVEX_GROUP_EVENTS(HALVEX_GROUP_EVENT_PURE)
#undef HALVEX_GROUP_EVENT_PURE
};

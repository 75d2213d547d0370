/* Halvex: group voice and data communication engine.
 *
 * The one public header of libhalvex.so. Every function is C-linkage and takes
 * plain argument types; requests and results cross as JSON text.
 *
 * Conventions:
 * - Functions return a HALVEX_RESULT_* code unless their comment says otherwise.
 *   For a request that the engine carries out later, HALVEX_RESULT_OK means
 *   "accepted and queued"; the outcome arrives as a callback.
 * - Functions that return text return a pointer into one text per calling
 *   thread, valid until the next text-returning call on that thread. Never
 *   free it; it is never NULL (failure gives "").
 * - A NULL text argument is taken as "".
 * - No C++ exception leaves a function: an internal failure gives -4 (or ""
 *   for a text) and one error line naming the function.
 * - Callbacks run on one library thread ("apiNotificationQ"), one at a time, in
 *   the order of the events; their texts are valid only during the call. */
#ifndef HALVEX_HALVEX_H
#define HALVEX_HALVEX_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define HALVEX_API __attribute__((visibility("default")))
#else
#define HALVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define HALVEX_RESULT_OK 0
#define HALVEX_RESULT_INVALID_PARAMETERS (-1)
#define HALVEX_RESULT_NOT_INITIALIZED (-2)
#define HALVEX_RESULT_ALREADY_INITIALIZED (-3)
#define HALVEX_RESULT_GENERAL_FAILURE (-4)
#define HALVEX_RESULT_NOT_STARTED (-5)
#define HALVEX_RESULT_ALREADY_STARTED (-6)
#define HALVEX_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED (-8)
#define HALVEX_RESULT_ALREADY_REGISTERED (-9)

/* Log levels. */
#define HALVEX_LOG_LEVEL_FATAL 0
#define HALVEX_LOG_LEVEL_ERROR 1
#define HALVEX_LOG_LEVEL_WARNING 2
#define HALVEX_LOG_LEVEL_INFO 3
#define HALVEX_LOG_LEVEL_DEBUG 4

/* Callback shapes. Every text is UTF-8 and never NULL (a missing detail is ""). */
typedef void (*HalvexEventDetailFn)(const char* detail);
typedef void (*HalvexEventIdFn)(const char* id, const char* detail);
typedef void (*HalvexEventIdJsonFn)(const char* id, const char* json, const char* detail);
typedef void (*HalvexEventIdCountFn)(const char* id, size_t count, const char* detail);
typedef void (*HalvexEventIdJsonDataFn)(const char* id, const char* json, const uint8_t* data, size_t size,
                                        const char* detail);
typedef void (*HalvexEventIdDataFn)(const char* id, const uint8_t* data, size_t size, const char* detail);
typedef void (*HalvexEventIdPairFn)(const char* id, uint32_t first, uint32_t second, const char* detail);
/* The volumes are the low 16 bits of the values set, read as signed: a volume
 * set as 70000 is reported as 4464. */
typedef void (*HalvexEventIdVolumeFn)(const char* id, int16_t left, int16_t right, const char* detail);
typedef void (*HalvexReservedFn)(void);

/* The callback table: 68 slots in this order (the order is the interface). A
 * NULL slot means the event is not wanted. Reserved slots are never called. */
typedef struct HalvexEvents_t {
  HalvexEventDetailFn onEngineStarted;                  /* 0 */
  HalvexEventDetailFn onEngineStopped;                  /* 1 */
  HalvexEventIdFn onNpLeafPausingConnectionAttempt;     /* 2: id is the relay host */
  HalvexEventIdFn onNpLeafConnecting;                   /* 3 */
  HalvexEventIdFn onNpLeafConnected;                    /* 4 */
  HalvexEventIdFn onNpLeafDisconnected;                 /* 5 */
  HalvexEventIdPairFn onNpLeafRoundtripReport;          /* 6 */
  HalvexEventIdFn onGroupCreated;                       /* 7 */
  HalvexEventIdFn onGroupCreateFailed;                  /* 8 */
  HalvexEventIdFn onGroupDeleted;                       /* 9 */
  HalvexEventIdFn onGroupConnected;                     /* 10 */
  HalvexEventIdFn onGroupConnectFailed;                 /* 11 */
  HalvexEventIdFn onGroupDisconnected;                  /* 12 */
  HalvexEventIdFn onGroupJoined;                        /* 13 */
  HalvexEventIdFn onGroupJoinFailed;                    /* 14 */
  HalvexEventIdFn onGroupLeft;                          /* 15 */
  HalvexEventIdCountFn onGroupMembershipCountChanged;   /* 16 */
  HalvexEventIdJsonFn onGroupNodeDiscovered;            /* 17 */
  HalvexEventIdJsonFn onGroupNodeRediscovered;          /* 18 */
  HalvexEventIdJsonFn onGroupNodeUndiscovered;          /* 19 */
  HalvexEventIdFn onGroupRxStarted;                     /* 20 */
  HalvexEventIdFn onGroupRxEnded;                       /* 21 */
  HalvexEventIdJsonFn onGroupRxSpeakersChanged;         /* 22 */
  HalvexEventIdFn onGroupRxMuted;                       /* 23 */
  HalvexEventIdFn onGroupRxUnmuted;                     /* 24 */
  HalvexEventIdFn onGroupTxStarted;                     /* 25 */
  HalvexEventIdFn onGroupTxEnded;                       /* 26 */
  HalvexEventIdFn onGroupTxFailed;                      /* 27 */
  HalvexEventIdFn onGroupTxUsurpedByPriority;           /* 28 */
  HalvexEventIdFn onGroupMaxTxTimeExceeded;             /* 29 */
  HalvexEventIdFn onGroupTxMuted;                       /* 30 */
  HalvexEventIdFn onGroupTxUnmuted;                     /* 31 */
  HalvexEventIdJsonFn onGroupAssetDiscovered;           /* 32 */
  HalvexEventIdJsonFn onGroupAssetRediscovered;         /* 33 */
  HalvexEventIdJsonFn onGroupAssetUndiscovered;         /* 34 */
  HalvexReservedFn reserved35;                          /* 35 */
  HalvexReservedFn reserved36;                          /* 36 */
  HalvexReservedFn reserved37;                          /* 37 */
  HalvexEventIdFn onGroupBlobSent;                      /* 38 */
  HalvexEventIdFn onGroupBlobSendFailed;                /* 39 */
  HalvexEventIdJsonDataFn onGroupBlobReceived;          /* 40 */
  HalvexEventIdFn onGroupRtpSent;                       /* 41 */
  HalvexEventIdFn onGroupRtpSendFailed;                 /* 42 */
  HalvexEventIdJsonDataFn onGroupRtpReceived;           /* 43 */
  HalvexEventIdFn onGroupRawSent;                       /* 44 */
  HalvexEventIdFn onGroupRawSendFailed;                 /* 45 */
  HalvexEventIdDataFn onGroupRawReceived;               /* 46 */
  HalvexEventIdJsonFn onGroupTimelineEventStarted;      /* 47 */
  HalvexEventIdJsonFn onGroupTimelineEventUpdated;      /* 48 */
  HalvexEventIdJsonFn onGroupTimelineEventEnded;        /* 49 */
  HalvexEventIdJsonFn onGroupTimelineReport;            /* 50 */
  HalvexEventIdFn onGroupTimelineReportFailed;          /* 51 */
  HalvexEventIdJsonFn onGroupTimelineGroomed;           /* 52 */
  HalvexEventIdJsonFn onGroupHealthReport;              /* 53 */
  HalvexEventIdFn onGroupHealthReportFailed;            /* 54 */
  HalvexEventIdFn onBridgeCreated;                      /* 55 */
  HalvexEventIdFn onBridgeCreateFailed;                 /* 56 */
  HalvexEventIdFn onBridgeDeleted;                      /* 57 */
  HalvexEventIdJsonFn onGroupStatsReport;               /* 58 */
  HalvexEventIdFn onGroupStatsReportFailed;             /* 59 */
  HalvexEventIdVolumeFn onGroupRxVolumeChanged;         /* 60 */
  HalvexEventIdJsonFn onGroupRxDtmf;                    /* 61 */
  HalvexEventDetailFn onEngineAudioDevicesRefreshed;    /* 62 */
  HalvexEventIdFn onGroupReconfigured;                  /* 63 */
  HalvexEventIdFn onGroupReconfigurationFailed;         /* 64 */
  HalvexReservedFn reserved65;                          /* 65 */
  HalvexReservedFn reserved66;                          /* 66 */
  HalvexReservedFn reserved67;                          /* 67 */
} HalvexEvents_t;

/* Functions the application hands to the library. */

/* Receives every log line instead of standard output: level, the tag as logged
 * (without the tag extension) and the whole formatted line. */
typedef void (*HalvexLogFn)(int level, const char* tag, const char* line);

typedef enum HalvexAudioDeviceCtlOp_t {
  HALVEX_AUDIO_DEVICE_CTL_CREATE = 1,
  HALVEX_AUDIO_DEVICE_CTL_DESTROY = 2,
  HALVEX_AUDIO_DEVICE_CTL_START = 3,
  HALVEX_AUDIO_DEVICE_CTL_STOP = 4
} HalvexAudioDeviceCtlOp_t;
typedef int32_t (*HalvexAudioDeviceCtlFn)(int16_t deviceId, int16_t instanceId, HalvexAudioDeviceCtlOp_t op,
                                          uintptr_t param);

/* Network device operations start at 0, unlike the audio ones. */
typedef enum HalvexNetworkDeviceCtlOp_t {
  HALVEX_NETWORK_DEVICE_CTL_START = 0,
  HALVEX_NETWORK_DEVICE_CTL_STOP = 1,
  HALVEX_NETWORK_DEVICE_CTL_SEND = 2,
  HALVEX_NETWORK_DEVICE_CTL_RECEIVE = 3
} HalvexNetworkDeviceCtlOp_t;
typedef int32_t (*HalvexNetworkDeviceCtlFn)(int16_t deviceId, HalvexNetworkDeviceCtlOp_t op, const char* text,
                                            uintptr_t p1, uintptr_t p2, uintptr_t p3, uintptr_t p4, uintptr_t p5);

/* phase: 1 before the tick, 2 the tick, 3 after it. */
typedef void (*HalvexHighResTimerFn)(uint32_t phase, uint64_t tickCount);

/* ---- Lifecycle ---- */

/* Creates the engine from an engine policy and a user identity (JSON texts)
 * and a temporary storage path. 0, or -1 (a document does not parse), -3
 * (already initialised), -4 (no usable network interface, or the engine could
 * not be set up), -8 (cryptographic module not usable). A failure leaves
 * nothing behind: a later call can succeed. */
HALVEX_API int32_t halvexInitialize(const char* enginePolicyJson, const char* identityJson,
                                    const char* tempStoragePath);
/* Starts the engine and waits for it; onEngineStarted follows. 0, -2, -6. */
HALVEX_API int32_t halvexStart(void);
/* Returns at once; onEngineStopped follows when the engine has stopped. 0, -2,
 * -5 (stopped or stopping). */
HALVEX_API int32_t halvexStop(void);
/* Stops (waiting) and releases the engine and the library's queues. 0, -2, or
 * -4 when called from a callback (it would wait for its own thread). */
HALVEX_API int32_t halvexShutdown(void);

/* ---- State ---- */

/* Nonzero delivers callbacks (the default), zero drops them. Returns 0. */
HALVEX_API int32_t halvexEnableNotifications(int32_t enable);
/* "major.minor.build"; a constant text (not the per-thread result text). */
HALVEX_API const char* halvexGetVersion(void);

/* ---- Events ---- */

/* Copies the whole table (NULL slots included) over the one in use; any time,
 * any number of times. 0, or -1 for a NULL table. */
HALVEX_API int32_t halvexRegisterEventCallbacks(const HalvexEvents_t* table);

/* ---- Logging and platform ---- */

/* Every log line goes to fn instead of standard output, on the callback thread,
 * in order; lines logged before halvexInitialize are delivered after it. NULL
 * returns the output to standard output. Returns 0. */
HALVEX_API int32_t halvexSetLoggingOutputOverride(HalvexLogFn fn);
/* 0 fatal ... 4 debug; -1 for any other level (nothing changes). */
HALVEX_API int32_t halvexSetLogLevel(int32_t level);
/* Text appended to every line's tag; NULL or "" removes it. Returns 0. */
HALVEX_API int32_t halvexSetLogTagExtension(const char* text);
/* 1 turns the system log output on, anything else off. Returns 0. */
HALVEX_API int32_t halvexEnableSyslog(int32_t on);
/* Writes message (never read as a format) at level with tag. 0, -2. */
HALVEX_API int32_t halvexLogMsg(int32_t level, const char* tag, const char* message);
/* The library's logger as a handle for modules that log through it. */
HALVEX_API int64_t halvexGetLoggerNative(void);
/* {"list":[...]} with one entry per address of each network interface. */
HALVEX_API const char* halvexGetNetworkInterfaceDevices(void);
/* Always "" on this platform. */
HALVEX_API const char* halvexGetHardwareReport(void);

/* Switches the engine queue's hang watchdog on (nonzero) or off, ahead of
 * the requests already waiting. 0, -2. */
HALVEX_API int32_t halvexEnableWatchdog(int32_t enable);
/* Passes a JSON array of platform change notices to the engine. 0, -2. */
HALVEX_API int32_t halvexPlatformNotifyChanges(const char* json);
/* Rebuilds the audio device list; onEngineAudioDevicesRefreshed follows with
 * it. 0, -2, -5. */
HALVEX_API int32_t halvexRefreshAudioDevices(void);
/* {"list":[...]} of every audio device with its id, waited for; "" when not
 * initialised. */
HALVEX_API const char* halvexGetAudioDevices(void);

/* ---- Bridges ----
 * What arrives on any group of a bridge is passed on to the others. Needs a
 * started engine (-2 before halvexInitialize, -5 while not started); 0 once
 * queued. From a bridge document {"id", "groups": [...]}: onBridgeCreated or
 * onBridgeCreateFailed follows; a bridge of the same id is replaced. Deleting
 * reports onBridgeDeleted; an unknown id does nothing. */
HALVEX_API int32_t halvexCreateBridge(const char* bridgeJson);
HALVEX_API int32_t halvexDeleteBridge(const char* id);

/* ---- Groups ----
 * Each call needs a started engine (-2 before halvexInitialize, -5 while not
 * started) and returns 0 once the request is queued; the outcome arrives as
 * events. Requests from one thread reach the engine in the order made. "id"
 * is a group id. */

/* From a group document; onGroupCreated or onGroupCreateFailed follows. */
HALVEX_API int32_t halvexCreateGroup(const char* groupJson);
HALVEX_API int32_t halvexDeleteGroup(const char* id);
HALVEX_API int32_t halvexJoinGroup(const char* id);
HALVEX_API int32_t halvexLeaveGroup(const char* id);
/* onGroupReconfigured or onGroupReconfigurationFailed follows. */
HALVEX_API int32_t halvexReconfigureGroup(const char* id, const char* groupJson);

HALVEX_API int32_t halvexBeginGroupTx(const char* id, int32_t txPriority, uint32_t txFlags);
HALVEX_API int32_t halvexBeginGroupTxAdvanced(const char* id, const char* advancedTxParamsJson);
HALVEX_API int32_t halvexEndGroupTx(const char* id);
HALVEX_API int32_t halvexMuteGroupTx(const char* id);
HALVEX_API int32_t halvexUnmuteGroupTx(const char* id);

HALVEX_API int32_t halvexSetGroupRxTag(const char* id, uint16_t tag);
HALVEX_API int32_t halvexMuteGroupRx(const char* id);
HALVEX_API int32_t halvexUnmuteGroupRx(const char* id);
HALVEX_API int32_t halvexSetGroupRxVolume(const char* id, int32_t left, int32_t right);
HALVEX_API int32_t halvexSetGroupRules(const char* id, const char* rulesJson);
/* Received RTP of that payload type is delivered as onGroupRtpReceived. */
HALVEX_API int32_t halvexRegisterGroupRtpHandler(const char* id, uint16_t payloadId);
HALVEX_API int32_t halvexUnregisterGroupRtpHandler(const char* id, uint16_t payloadId);

/* A beacon is forced only when forceBeacon is 1. An empty id applies the
 * descriptor to every presence group. An announcement is at most 4096 bytes,
 * what a listener takes: past that it leaves out the node's last group entries
 * (one error line), and when the descriptor's own fields alone are larger no
 * announcement is sent (one error line). */
HALVEX_API int32_t halvexUpdatePresenceDescriptor(const char* id, const char* presenceDescriptorJson,
                                                  int32_t forceBeacon);

/* The bytes are copied before the call returns. -1 when size is 0 or data is
 * NULL (nothing is queued). */
HALVEX_API int32_t halvexSendGroupBlob(const char* id, const uint8_t* data, size_t size, const char* blobInfoJson);
HALVEX_API int32_t halvexSendGroupRtp(const char* id, const uint8_t* payload, size_t size,
                                      const char* rtpHeaderJson);
HALVEX_API int32_t halvexSendGroupRaw(const char* id, const uint8_t* data, size_t size, const char* json);

/* onGroupHealthReport / onGroupStatsReport follow; for an unknown id
 * onGroupHealthReportFailed / onGroupStatsReportFailed. */
HALVEX_API int32_t halvexQueryGroupHealth(const char* id);
HALVEX_API int32_t halvexQueryGroupStats(const char* id);

/* ---- Group time lines ----
 * Each needs halvexStart: 0 once queued, -2 before halvexInitialize, -5
 * before halvexStart. Texts and bytes are copied before the call returns. A
 * group has a time line when time lines are enabled in the policy and in
 * the group's document ("timeline": {"enabled": true}). The time-line
 * events (onGroupTimelineEventStarted, ...Updated, ...Ended, ...Groomed)
 * arrive whatever became of the group: those of groups deleted by
 * halvexStop may arrive after onEngineStopped. */

/* queryJson, every member optional: "maxCount" (50; 0 or less: no limit),
 * "mostRecentFirst" (false: a document without it lists the oldest first;
 * a NULL, empty or unreadable queryJson lists the newest first),
 * "startedOnOrAfter" and "endedOnOrBefore" (UTC ms,
 * 0: no bound), "onlyDirection", "onlyType", "onlyTxId" (0: any),
 * "onlyCommitted" (true), "onlyAlias", "onlyNodeId", and "sql" (one
 * read-only statement run in place of the filters). onGroupTimelineReport follows with {"success", "started", "ended",
 * "execMs", "count", "events"} ("records" for a "sql" select, which may not
 * change anything); onGroupTimelineReportFailed for an unknown id or a group
 * without a time line. A report asked just before its group's deletion is
 * dropped. */
HALVEX_API int32_t halvexQueryGroupTimeline(const char* id, const char* queryJson);
/* Records an application event (type 3) on the group's time line, committed
 * at once: onGroupTimelineEventEnded follows. The event keeps what was given:
 * a non-empty eventJson as its member "application" (the parsed JSON value,
 * or the text as a JSON string when it does not parse) and the bytes as
 * upper-case hexadecimal text in "applicationData"; both are signed with the
 * event's file and returned by queries. A NULL data pointer or a size of 0
 * gives no bytes. More than 65536 bytes of eventJson or of data records
 * nothing (the engine logs an error). Nothing for an unknown id or a group
 * without a time line. */
HALVEX_API int32_t halvexAddGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* data,
                                               size_t size);
/* Accepted, but nothing is changed: recorded events are not edited or
 * removed (the engine logs a warning saying so). */
HALVEX_API int32_t halvexUpdateGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* data,
                                                  size_t size);
HALVEX_API int32_t halvexDeleteGroupTimelineEvent(const char* id, const char* eventId);

/* Needs halvexInitialize only. Later requests wait until the engine has
 * stored it; set before halvexStart it is in force at the start, between
 * halvexStop and the next start it is dropped. 0, -2. */
HALVEX_API int32_t halvexSetMissionId(const char* missionId);

/* ---- Application devices and timer ----
 * The device calls need halvexInitialize only and run on the caller's
 * thread. They return the engine's own values, which reuse -2 and -5 with
 * other meanings than the state results. */

/* The new device id (positive), -2 (not initialised, or the descriptor is
 * refused: sampling rate 8000 or 16000, 1 or 2 channels, direction input or
 * output) or -5 (shutting down). The control function is called from the
 * engine's thread. */
HALVEX_API int32_t halvexAudioDeviceRegister(const char* audioDeviceDescriptorJson, HalvexAudioDeviceCtlFn control);
/* 0, also for an unknown id; -2; -5 (shutting down). */
HALVEX_API int32_t halvexAudioDeviceUnregister(int16_t deviceId);
/* Samples for the application microphone instance, copied before return. 0,
 * -1 (no buffer to be had, or more than 32000 samples: a second of 16 kHz
 * stereo), -2, -5 (shutting down). */
HALVEX_API int32_t halvexAudioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples,
                                                size_t count);
/* The application speaker instance's next samples, mixed on the calling
 * thread: the count written, -5 (no such instance), -1 (NULL buffer, or
 * called from a control callback, on the engine's thread), -2. */
HALVEX_API int32_t halvexAudioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t count);
/* The new device id, -1 (NULL control function), -2 (not initialised, or the
 * descriptor is refused) or -5 (shutting down). */
HALVEX_API int32_t halvexNetworkDeviceRegister(const char* networkDeviceDescriptorJson,
                                               HalvexNetworkDeviceCtlFn control);
/* 0, also for an unknown id; -2; -5 (shutting down). */
HALVEX_API int32_t halvexNetworkDeviceUnregister(int16_t deviceId);

/* fn is called on the engine's thread three times per tick (phases 1, 2, 3)
 * with the tick count (1, 2, ...); it must return quickly. Needs a started
 * engine: 0, -2, -5, or -9 while a registration is in force (also after a
 * stop and start: unregister first). An interval of 0 or a NULL fn
 * unregisters. The engine drops the ticks at its stop. */
HALVEX_API int32_t halvexRegisterForHighResolutionTimerNative(uint32_t intervalMs, HalvexHighResTimerFn fn);
/* 0 (also with nothing registered), -2, -5. */
HALVEX_API int32_t halvexUnregisterFromHighResolutionTimerNative(void);

/* ---- Security and certificate store ----
 * These work in every state, also before halvexInitialize, on the caller's
 * thread. Passwords are hexadecimal text of even length (the decoded bytes
 * are the password). Certificate and key texts given by the application may
 * be PEM, "@certstore://<element id>" or "@file://<path>". */

/* AES-256-CBC with a key derived from the password. The output is a 16-byte
 * random IV and the padded ciphertext: destination must hold size + 32 bytes.
 * Returns the bytes written, or -4. */
HALVEX_API int32_t halvexEncrypt(const uint8_t* source, size_t size, uint8_t* destination,
                                 const char* passwordHexByteString);
/* The reverse: destination must hold size bytes. Returns the bytes written
 * (0 for an encrypted empty buffer), or -4. A wrong password usually gives -4
 * but may, by chance, give bytes that are not the original ones: the layout
 * carries no integrity check. */
HALVEX_API int32_t halvexDecrypt(const uint8_t* source, size_t size, uint8_t* destination,
                                 const char* passwordHexByteString);

/* The process's certificate store: one file at a time, every change saved to
 * it at once. 0 or -4. */
HALVEX_API int32_t halvexCreateCertStore(const char* fileName, const char* passwordHexByteString);
HALVEX_API int32_t halvexOpenCertStore(const char* fileName, const char* passwordHexByteString);
/* Opens a store from a file image in memory. */
HALVEX_API int32_t halvexSetCertStore(const uint8_t* image, size_t size, const char* passwordHexByteString);
/* Always 0. */
HALVEX_API int32_t halvexCloseCertStore(void);
/* {"certificates":[{"certificatePem","hasPrivateKey","id","tags"}...],
 * "fileName","flags","id","version"}; with no store open the texts are empty,
 * the numbers 0 and the list empty. Private keys are never part of it. */
HALVEX_API const char* halvexGetCertStoreDescriptor(void);
/* The descriptor of another store file; the process's store is untouched.
 * "" when it cannot be opened. */
HALVEX_API const char* halvexQueryCertStoreContents(const char* fileName, const char* passwordHexByteString);
HALVEX_API int32_t halvexSetCertStoreCertificateTags(const char* elementId, const char* tags);
/* Adds or replaces an element; the key may be "" (no key). 0 or -4. */
HALVEX_API int32_t halvexSetCertStoreCertificatePem(const char* elementId, const char* certificatePem,
                                                    const char* privateKeyPem, const char* tags);
HALVEX_API int32_t halvexSetCertStoreCertificateP12(const char* elementId, const uint8_t* data, size_t size,
                                                    const char* p12Password, const char* tags);
HALVEX_API int32_t halvexDeleteCertStoreCertificate(const char* elementId);
/* The element's certificate text as stored, or "". */
HALVEX_API const char* halvexGetCertStoreCertificatePem(const char* elementId);
/* Copies an element (certificate and key) of another store file into the
 * process's store under a new id. 0 or -4. */
HALVEX_API int32_t halvexImportCertStoreElementFromCertStore(const char* newElementId, const char* sourceElementId,
                                                             const char* sourceFileName,
                                                             const char* sourcePasswordHexByteString,
                                                             const char* tags);

/* The descriptor of the first certificate of the text, or "". */
HALVEX_API const char* halvexGetCertificateDescriptorFromPem(const char* pem);
/* "[d1,d2,...]" with one descriptor per certificate of the text; "" (not "[]")
 * when there is none. */
HALVEX_API const char* halvexGetArrayOfCertificateDescriptorsFromPem(const char* pem);

/* Signs the data (SHA-256) with {"certificate":..., "key":...}. Returns
 * {"certificate": PEM, "signature": upper-case hex}, or "". */
HALVEX_API const char* halvexGenerateSignature(const uint8_t* data, size_t size,
                                               const char* securityCertificateJson);
/* Checks a document from halvexGenerateSignature against the data. 0 only when
 * the signature matches and its certificate (literal PEM) chains to a trusted
 * certificate: one of the open certificate store or, while initialised, the
 * engine's own certificate or CA certificates. -4 not verified, -1 a document
 * or certificate that cannot be read. */
HALVEX_API int32_t halvexVerifySignature(const uint8_t* data, size_t size, const char* secureSignatureJson);

/* Loads the FIPS provider module named by {"path":...}; one attempt per
 * process. 0, -1 (bad document) or -4. */
HALVEX_API int32_t halvexSetFipsCrypto(const char* fipsCryptoSettingsJson);
/* 1 while the FIPS provider serves every cryptographic operation, else 0. */
HALVEX_API int32_t halvexIsCryptoFipsValidated(void);

/* Signed 16-bit WAVE files (recordings, time-line audio). 0 only when the
 * file's signature matches and the certificate it carries chains to a trusted
 * certificate (as for halvexVerifySignature); else -4. */
HALVEX_API int32_t halvexVerifyRiff(const char* fileName);
/* Always a document: {"certDescriptor","certPem","channels","file","meta",
 * "sampleCount","signature","verified"}; "verified" as halvexVerifyRiff,
 * false (with empty members) when the file cannot be read. */
HALVEX_API const char* halvexGetRiffDescriptor(const char* fileName);

/* ---- Missions ----
 * The same key phrase, group count, relay host, name, certificate and key
 * give the same mission (group ids, passwords, multicast addresses and ports)
 * on every node; only the creation and generation times differ. The mission
 * holds every group's password, and the key phrase is all that protects it:
 * use a long random one. Needs halvexInitialize; waits for the requests queued
 * before it. The mission JSON, or "" (not initialised, or no mission). */

/* Derived with the certificate and key of the store file's element (the one
 * tagged "-enginedefault" when the id is ""). */
HALVEX_API const char* halvexGenerateMissionUsingCertStore(const char* keyPhrase, int32_t audioGroupCount,
                                                           const char* relayHost, const char* missionName,
                                                           const char* certStoreFileName,
                                                           const char* certStorePasswordHexByteString,
                                                           const char* certStoreElementId);
/* Derived with the engine's own certificate and key. */
HALVEX_API const char* halvexGenerateMission(const char* keyPhrase, int32_t audioGroupCount, const char* relayHost,
                                             const char* missionName);

/* ---- Discovery ----
 * Services that the application's own platform browsing found, refreshed or
 * lost (a Corsano core service "_vktcorsanocore._tcp" or a TrellisWare radio
 * "_cheetahs._tcp"), handed to the engine's discovery; ignored while discovery
 * does not run. The JSON is a PlatformDiscoveredService document. 0, -2 (not
 * initialised), -5 (not started); what follows comes only as events. */
HALVEX_API int32_t halvexPlatformServiceDiscovered(const char* serviceId, const char* serviceJson);
HALVEX_API int32_t halvexPlatformServiceRediscovered(const char* serviceId, const char* serviceJson);
HALVEX_API int32_t halvexPlatformServiceUndiscovered(const char* serviceId);

/* ---- File recording ----
 * The default microphone recorded into a 16-bit PCM WAVE file, in the engine's
 * internal format, from a begin request to the end request with its id. The
 * file keeps the newest "maxMs" of audio and is written when the recording
 * ends; stopping the engine ends every open recording the same way. No
 * callback reports a recording: its outcome shows only as its file and in the
 * log, at info level ("audio recording '<id>' started", "... failed",
 * "... ended"), or as an error line for a request that starts nothing. */

/* Request {"id": text, "fileName": text, "maxMs": at most 60000, default
 * 60000}. Starts nothing for a request without id or fileName, an id already
 * open, no default microphone, or a maxMs over 60000 (that id stays open until
 * its end, which writes no file). 0 (queued), -2, -5. */
HALVEX_API int32_t halvexBeginFileRecording(const char* fileRecordingRequestJson);
/* Ends the recording of that id and writes its file; an id not open is
 * ignored. 0 (queued), -2, -5. */
HALVEX_API int32_t halvexEndFileRecording(const char* recordingId);

#ifdef __cplusplus
}
#endif

#endif

/* Halvex external codec modules: what a module author writes against.
 *
 * A module is a shared library that gives the engine one codec. The engine
 * policy lists it under "externalCodecs" ({"name", "file", "configuration"});
 * the engine opens "file" when it starts and closes it when it stops. The
 * module's codec enters the RTP map under the entry's "name" (taking over a
 * built-in entry of that name, or adding one) with the payload type its
 * descriptor gives.
 *
 * The policy names native code that runs with the host's rights: it must come
 * from the host itself. The engine refuses a file given by path that is not a
 * regular file, is writable by anyone or belongs to another user.
 *
 * Loading:
 * 1. The engine calls the entry HalvexLM_XVT(hostBlock, exchange, capacity)
 *    once. hostBlock is 12 bytes, packed: bytes 0-3 its length (uint32_t 12),
 *    bytes 4-11 the address of the host's logger (HalvexLM_HostLogger_t). The
 *    module writes its function table into exchange (capacity 513 bytes) and
 *    returns 0; any other result refuses the module.
 * 2. initializeModule(configuration): the entry's "configuration" as compact
 *    JSON text ("null" when it has none); 0 for success.
 * 3. getModuleDescriptor(): JSON text, read at once, naming the codec:
 *    {"rtpPayloadType": 0..127, "samplingRate": > 0, "channels": > 0,
 *     "rtpTsMultiplier": > 0}. A missing payload type, rate or channel count
 *    refuses the module; without a multiplier the encoder advances RTP time
 *    by 8 per sample.
 * At stop, once no codec of the module is left: deinitializeModule(), then the
 * library is closed.
 *
 * The table: 8-byte entry addresses at byte offsets 4 + 8n of the exchange
 * buffer. The layout is packed, so the addresses sit 4 bytes off their natural
 * alignment: write them with memcpy (HALVEX_LM_PUT_ENTRY does), and never read
 * or write them through a cast to a struct or a pointer type. Unused entries
 * and the bytes before offset 4 may hold anything.
 *
 * Codec contract:
 * - Every call into a module comes from one engine thread, never two at once,
 *   so instances need no locking; instances are never called with a null
 *   handle.
 * - create(kind) gets {"type":"encoder"} or {"type":"decoder"} and returns a
 *   new instance, or NULL when it cannot make one.
 * - Samples are interleaved 16-bit PCM in the engine's pipeline format (its
 *   internal rate and channel count), whatever the descriptor declares: the
 *   engine converts nothing.
 * - The encoder is given its framing (setFramingMs) once, before its start.
 *   It is fed every captured block (feed) and then asked for packets
 *   (extract) until it returns 0. extract writes at most
 *   HALVEX_LM_MAX_PACKET_BYTES bytes into the packet buffer, sets the samples
 *   the packet covers, and returns the packet's length; a larger result is
 *   refused and the packet lost.
 * - decode writes at most capacity samples and returns how many it wrote; a
 *   result below 0 or above capacity is refused and nothing is played. */
#ifndef HALVEX_HALVEX_CODEC_MODULE_H
#define HALVEX_HALVEX_CODEC_MODULE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HALVEX_LM_ENTRY_SYMBOL "HalvexLM_XVT"
#define HALVEX_LM_HOST_BLOCK_SIZE 12
#define HALVEX_LM_EXCHANGE_BUFFER_SIZE 513
#define HALVEX_LM_MAX_PACKET_BYTES 4096

/* Byte offsets of the table's entries in the exchange buffer. */
#define HALVEX_LM_OFFSET_INITIALIZE 4
#define HALVEX_LM_OFFSET_DEINITIALIZE 12
#define HALVEX_LM_OFFSET_GET_DESCRIPTOR 20
#define HALVEX_LM_OFFSET_CREATE 28
#define HALVEX_LM_OFFSET_DESTROY 36
#define HALVEX_LM_OFFSET_START 52
#define HALVEX_LM_OFFSET_RESET 84
#define HALVEX_LM_OFFSET_SET_FRAMING_MS 92
#define HALVEX_LM_OFFSET_FEED 100
#define HALVEX_LM_OFFSET_EXTRACT 108
#define HALVEX_LM_OFFSET_DECODE 116
/* Bytes up to the end of the last entry. */
#define HALVEX_LM_TABLE_SIZE 124

/* Levels of the host's logger: 1 error, 2 and 4 debug, 3 info. */
typedef void (*HalvexLM_HostLogger_t)(int level, const char* tag, const char* format, ...);

/* The entry point the module exports as HalvexLM_XVT. */
typedef int (*HalvexLM_Entry_t)(void* hostBlock, void* exchange, size_t capacity);

typedef int (*HalvexLM_Initialize_t)(const char* configurationJson);
/* The result is not examined. */
typedef int (*HalvexLM_Deinitialize_t)(void);
/* The text must stay valid until the module's next call. */
typedef const char* (*HalvexLM_GetDescriptor_t)(void);

typedef void* (*HalvexLM_Create_t)(const char* kindJson);
typedef void (*HalvexLM_Destroy_t)(void* handle);
/* The result is not examined. */
typedef int (*HalvexLM_Start_t)(void* handle);
typedef void (*HalvexLM_Reset_t)(void* handle);
typedef void (*HalvexLM_SetFramingMs_t)(void* handle, uint32_t framingMs);
/* voiceResult: 0 no detector, 2 voice, 3 no voice. The result is not examined. */
typedef int (*HalvexLM_Feed_t)(void* handle, const int16_t* samples, size_t count, int voiceResult);
typedef size_t (*HalvexLM_Extract_t)(void* handle, uint8_t* packet, size_t* sampleCount);
typedef int (*HalvexLM_Decode_t)(void* handle, const uint8_t* payload, size_t length, int16_t* out,
                                 size_t capacity);

#if defined(__cplusplus)
static_assert(sizeof(void (*)(void)) == 8, "table entries are 8-byte addresses");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(void (*)(void)) == 8, "table entries are 8-byte addresses");
#endif

/* Writes one entry: HALVEX_LM_PUT_ENTRY(exchange, HALVEX_LM_OFFSET_CREATE,
 * HalvexLM_Create_t, myCreate). The type checks the function's signature. */
#define HALVEX_LM_PUT_ENTRY(exchange, offset, type, function)                                   \
  do {                                                                                         \
    type halvex_lm_entry_ = (function);                                                        \
    memcpy((unsigned char*)(exchange) + (offset), &halvex_lm_entry_, sizeof(halvex_lm_entry_)); \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif /* HALVEX_HALVEX_CODEC_MODULE_H */

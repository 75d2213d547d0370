/* An external codec module for the engine's tests. Its codec carries the
 * pipeline's PCM unchanged: a packet is one framing period of samples
 * (16000 Hz mono, as its descriptor says, 2 bytes each in host order), so a
 * tone survives the round trip.
 *
 * Built in variants (TEST_CODEC_VARIANT):
 *   0 working; 1 create gives no handle; 2 initialise fails;
 *   3 a descriptor that is not JSON; 4 a descriptor without "rtpTsMultiplier";
 *   5 a descriptor with payload type 200.
 *
 * It keeps a log of its calls ("init(null);descriptor;create(encoder);...")
 * that a test reads through TestCodecModule_log after a dlopen of the same
 * file (which gives the loaded library's handle), and it can be told to
 * misbehave: TestCodecModule_misbehave(extractBytes, decodeCount) makes
 * every extract return extractBytes and every decode decodeCount (0 for
 * normal behaviour). The log remembers any call made with a null handle.
 * Its shutdown logs "shutdown of <configuration>" through the host. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "halvex/HalvexCodecModule.h"

/* Default visibility keeps the marked functions in the library's dynamic symbol table even in a
   build that hides symbols, so a lookup by name finds them. */
#define TEST_MODULE_EXPORT __attribute__((visibility("default")))

#ifndef TEST_CODEC_VARIANT
#define TEST_CODEC_VARIANT 0
#endif

#define TEST_CODEC_RATE 16000
/* Room for 512 ms of audio: 16000 / 1000 is 16 samples per millisecond, and 8192 / 16 = 512. */
#define TEST_CODEC_CACHE_SAMPLES 8192

#if TEST_CODEC_VARIANT == 3
static const char kDescriptor[] = "this is not JSON";
#elif TEST_CODEC_VARIANT == 4
static const char kDescriptor[] = "{\"rtpPayloadType\":101,\"samplingRate\":16000,\"channels\":1}";
#elif TEST_CODEC_VARIANT == 5
static const char kDescriptor[] =
    "{\"rtpPayloadType\":200,\"samplingRate\":16000,\"channels\":1,\"rtpTsMultiplier\":16}";
#else
static const char kDescriptor[] =
    "{\"rtpPayloadType\":101,\"samplingRate\":16000,\"channels\":1,\"rtpTsMultiplier\":16}";
#endif

typedef struct {
  int encoder;
  uint32_t framingMs;
  size_t cached;
  int16_t cache[TEST_CODEC_CACHE_SAMPLES];
} Instance;

/* State of the loaded library, not of one handle: the calls on all encoders and decoders land in
   one log, in the order they were made. */
static char g_log[16384];
static size_t g_logLength;
static int g_nullHandleCalls;
static size_t g_extractBytes;
static int g_decodeCount;
static HalvexLM_HostLogger_t g_hostLogger;
static char g_configuration[128];

/* Appends one entry; the log stops growing when full. */
static void append(const char* entry, int length) {
  /* The 2 extra bytes are for the ';' and the terminating zero. An entry that does not fit is
     dropped whole, so a later, shorter one may still get in. A negative length is snprintf's
     failure result. */
  if (length < 0 || g_logLength + (size_t)length + 2 > sizeof(g_log)) {
    return;
  }
  memcpy(g_log + g_logLength, entry, (size_t)length);
  g_logLength += (size_t)length;
  g_log[g_logLength++] = ';';
  /* The zero is written but not counted, so the next entry overwrites it. "start" in an empty log
     fills bytes 0 to 4, the ';' goes to 5, the zero to 6, and the length becomes 6. */
  g_log[g_logLength] = '\0';
}

static void note(const char* name) { append(name, (int)strlen(name)); }

static void noteText(const char* name, const char* text) {
  char entry[128];
  append(entry, snprintf(entry, sizeof(entry), "%s(%s)", name, text != NULL ? text : "<none>"));
}

static void noteNumber(const char* name, long value) {
  char entry[128];
  append(entry, snprintf(entry, sizeof(entry), "%s(%ld)", name, value));
}

/* Counts a null handle but still returns it, so a caller that uses the instance must test it
   itself. */
static Instance* instanceOf(void* handle) {
  if (handle == NULL) {
    ++g_nullHandleCalls;
  }
  return (Instance*)handle;
}

static int initializeModule(const char* configuration) {
  noteText("init", configuration);
  /* Kept because deinitializeModule gets no argument and has to name the configuration. Text
     beyond 127 characters is cut. */
  snprintf(g_configuration, sizeof(g_configuration), "%s", configuration != NULL ? configuration : "<none>");
  return TEST_CODEC_VARIANT == 2 ? 1 : 0;
}

static int deinitializeModule(void) {
  note("shutdown");
  /* Goes through the callback that HalvexLM_XVT stored, so the entry must have succeeded before a
     shutdown. */
  g_hostLogger(3, "TestCodecModule", "shutdown of %s", g_configuration);
  return 0;
}

static const char* getModuleDescriptor(void) {
  note("descriptor");
  return kDescriptor;
}

static void* create(const char* kind) {
  noteText("create", kind);
  /* Tested after the call is logged, so a refused create shows in the log too. A null kind must
     stop here, since strstr needs a string. */
  if (TEST_CODEC_VARIANT == 1 || kind == NULL) {
    return NULL;
  }
  /* Zeroed memory means an empty cache and a framing of 0, with which extract gives no packet
     until setFramingMs has been called. */
  Instance* const instance = (Instance*)calloc(1, sizeof(Instance));
  if (instance != NULL) {
    instance->encoder = strstr(kind, "encoder") != NULL;
  }
  return instance;
}

static void destroy(void* handle) {
  note("destroy");
  /* free ignores null, so destroying a null handle is only logged and counted. */
  free(instanceOf(handle));
}

static int start(void* handle) {
  note("start");
  (void)instanceOf(handle);
  return 0;
}

static void reset(void* handle) {
  Instance* const instance = instanceOf(handle);
  note("reset");
  if (instance != NULL) {
    /* Only the samples go; the framing period stays, so feeding can go on without setting it
       again. */
    instance->cached = 0;
  }
}

static void setFramingMs(void* handle, uint32_t framingMs) {
  Instance* const instance = instanceOf(handle);
  noteNumber("framing", (long)framingMs);
  if (instance != NULL) {
    instance->framingMs = framingMs;
  }
}

/* Keeps the newest 8192 samples. When a feed does not fit, the oldest samples make way, and the
   call still succeeds. */
static int feed(void* handle, const int16_t* samples, size_t count, int voiceResult) {
  Instance* const instance = instanceOf(handle);
  (void)voiceResult;
  noteNumber("feed", (long)count);
  if (instance == NULL || samples == NULL) {
    return 1;
  }
  /* More than a full cache at once: only the tail is taken. Of 10000 samples the first 1808 are
     skipped. */
  if (count > TEST_CODEC_CACHE_SAMPLES) {
    samples += count - TEST_CODEC_CACHE_SAMPLES;
    count = TEST_CODEC_CACHE_SAMPLES;
  }
  /* With 8000 cached and 320 new, drop is 8320 - 8192 = 128: the other 7872 move to the front and
     the cache ends exactly full. The ranges overlap, hence memmove. */
  if (instance->cached + count > TEST_CODEC_CACHE_SAMPLES) {
    const size_t drop = instance->cached + count - TEST_CODEC_CACHE_SAMPLES;
    memmove(instance->cache, instance->cache + drop, (instance->cached - drop) * sizeof(int16_t));
    instance->cached -= drop;
  }
  memcpy(instance->cache + instance->cached, samples, count * sizeof(int16_t));
  instance->cached += count;
  return 0;
}

static size_t extract(void* handle, uint8_t* packet, size_t* sampleCount) {
  Instance* const instance = instanceOf(handle);
  /* 20 ms gives 16 * 20 = 320 samples, a packet of 640 bytes. A null handle gives 0. */
  const size_t needed = instance != NULL ? (size_t)(TEST_CODEC_RATE / 1000) * instance->framingMs : 0;
  *sampleCount = 0;
  /* The forced size is returned with no packet written, a sample count of 0 and the cache
     untouched. */
  if (g_extractBytes != 0) {
    return g_extractBytes;
  }
  /* The test for 0 must come first: it is also what keeps a null instance from being read in the
     next condition. */
  if (needed == 0 || instance->cached < needed || needed * sizeof(int16_t) > HALVEX_LM_MAX_PACKET_BYTES) {
    return 0;
  }
  /* Only a call that yields a packet is logged, so repeated empty extracts do not fill the log. */
  noteNumber("packet", (long)needed);
  memcpy(packet, instance->cache, needed * sizeof(int16_t));
  instance->cached -= needed;
  /* Moves the rest down so the oldest sample is at index 0 again, where the next packet starts. */
  memmove(instance->cache, instance->cache + needed, instance->cached * sizeof(int16_t));
  *sampleCount = needed;
  return needed * sizeof(int16_t);
}

static int decode(void* handle, const uint8_t* payload, size_t length, int16_t* out, size_t capacity) {
  /* An odd last byte is left out: 641 bytes give 320 samples. */
  size_t samples = length / sizeof(int16_t);
  noteNumber("decode", (long)length);
  (void)instanceOf(handle);
  /* The forced count is returned as it is, without regard to capacity, and nothing is written to
     out. */
  if (g_decodeCount != 0) {
    return g_decodeCount;
  }
  if (samples > capacity) {
    samples = capacity;
  }
  memcpy(out, payload, samples * sizeof(int16_t));
  return (int)samples;
}

TEST_MODULE_EXPORT int HalvexLM_XVT(void* hostBlock, void* exchange, size_t capacity) {
  uint32_t length = 0;
  memcpy(&length, hostBlock, sizeof(length));
  /* Both sizes are checked before the logger is read or any table entry written, so a refused call
     leaves the exchange buffer as it was. */
  if (length != HALVEX_LM_HOST_BLOCK_SIZE || capacity < HALVEX_LM_TABLE_SIZE) {
    return 2;
  }
  /* Copied bytewise because offset 4 is not aligned for an 8-byte pointer. */
  memcpy(&g_hostLogger, (const unsigned char*)hostBlock + 4, sizeof(g_hostLogger));
  HALVEX_LM_PUT_ENTRY(exchange, HALVEX_LM_OFFSET_INITIALIZE, HalvexLM_Initialize_t, initializeModule);
  HALVEX_LM_PUT_ENTRY(exchange, HALVEX_LM_OFFSET_DEINITIALIZE, HalvexLM_Deinitialize_t, deinitializeModule);
  HALVEX_LM_PUT_ENTRY(exchange, HALVEX_LM_OFFSET_GET_DESCRIPTOR, HalvexLM_GetDescriptor_t, getModuleDescriptor);
  HALVEX_LM_PUT_ENTRY(exchange, HALVEX_LM_OFFSET_CREATE, HalvexLM_Create_t, create);
  HALVEX_LM_PUT_ENTRY(exchange, HALVEX_LM_OFFSET_DESTROY, HalvexLM_Destroy_t, destroy);
  HALVEX_LM_PUT_ENTRY(exchange, HALVEX_LM_OFFSET_START, HalvexLM_Start_t, start);
  HALVEX_LM_PUT_ENTRY(exchange, HALVEX_LM_OFFSET_RESET, HalvexLM_Reset_t, reset);
  HALVEX_LM_PUT_ENTRY(exchange, HALVEX_LM_OFFSET_SET_FRAMING_MS, HalvexLM_SetFramingMs_t, setFramingMs);
  HALVEX_LM_PUT_ENTRY(exchange, HALVEX_LM_OFFSET_FEED, HalvexLM_Feed_t, feed);
  HALVEX_LM_PUT_ENTRY(exchange, HALVEX_LM_OFFSET_EXTRACT, HalvexLM_Extract_t, extract);
  HALVEX_LM_PUT_ENTRY(exchange, HALVEX_LM_OFFSET_DECODE, HalvexLM_Decode_t, decode);
  g_hostLogger(3, "TestCodecModule", "table written");
  return 0;
}

/* Gives the live buffer, not a copy: later calls into the module change the text the caller sees. */
TEST_MODULE_EXPORT const char* TestCodecModule_log(void) { return g_log; }

TEST_MODULE_EXPORT int TestCodecModule_nullHandleCalls(void) { return g_nullHandleCalls; }

/* Ends any misbehaviour as well. The host logger and the configuration stay, as a later shutdown
   still needs them. */
TEST_MODULE_EXPORT void TestCodecModule_clear(void) {
  g_logLength = 0;
  g_log[0] = '\0';
  g_nullHandleCalls = 0;
  g_extractBytes = 0;
  g_decodeCount = 0;
}

/* Applies to all handles of the library until set again or cleared. */
TEST_MODULE_EXPORT void TestCodecModule_misbehave(size_t extractBytes, int decodeCount) {
  g_extractBytes = extractBytes;
  g_decodeCount = decodeCount;
}

// Our audio-queue layer: the few operations that the platform microphone and
// speaker need of a sound system, with one behaviour whatever stands behind
// it. A queue plays (output) or fills (input) the buffers enqueued on it, in
// order, one buffer's worth of real time each, and hands every finished
// buffer back through its callback on a thread the queue owns ("paOut" or
// "paIn"), never on the caller's.
//
// Two backends: ALSA where the machine has a sound card, and a virtual pair
// of devices, paced by the clock, for machines without one (tests and build
// hosts). PlatformAudioVirtual.h reaches the virtual devices' audio.
//
// Samples are signed 16-bit, native byte order, channels interleaved. Every
// operation returns a PaStatus_t (0 on success) and logs nothing: the caller
// decides what a failure means. Queue operations may be called from any
// thread; paEnqueueBuffer also from inside the queue's own callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum PaStatus_t : int {
  paOk = 0,
  paErrInvalidArgument = -1,
  paErrUnsupportedFormat = -2,
  paErrNoDevice = -3,       // the backend has no device in that direction
  paErrUnknownDevice = -4,  // no device with that UID
  paErrWrongState = -5,     // for instance a device chosen while running
  paErrBufferBusy = -6,     // the buffer is enqueued, or not this queue's
  paErrDevice = -7,         // the sound system refused to open or configure the device
  paErrThread = -8,         // no thread could be started, or stop from the queue's own thread
};

enum PaDirection_t : int { paDirInput = 0, paDirOutput = 1 };

enum PaBackend_t : int {
  paBackendAuto = 0,  // ALSA when a sound card exists, else virtual
  paBackendVirtual = 1,
  paBackendAlsa = 2,
};

struct PaFormat_t {
  int sampleRate = 16000;
  int channels = 2;
};

// Owned by its queue; data stays where it is until the buffer is freed.
struct PaBuffer_t {
  void* data = nullptr;
  uint32_t capacityBytes = 0;
  // Output: the bytes to play, set by the caller before enqueueing.
  // Input: the bytes captured, set by the queue before the callback.
  uint32_t dataBytes = 0;
};

struct PaDeviceInfo_t {
  std::string uid;
  std::string name;
  std::string manufacturer;  // "" when unknown, as the three below
  std::string model;
  std::string serialNumber;
};

struct PaQueueStats_t {
  uint64_t buffersReturned = 0;
  uint64_t underruns = 0;  // output: times the queue ran dry
  uint64_t overruns = 0;   // input: periods dropped for want of a buffer
};

class PaQueue;

// Once per played buffer, in enqueue order.
using PaOutputCallback = void (*)(void* user, PaQueue* queue, PaBuffer_t* buffer);
// Once per filled buffer, in enqueue order; timestampNs is the monotonic time
// at which the period ended.
using PaInputCallback = void (*)(void* user, PaQueue* queue, PaBuffer_t* buffer, uint64_t timestampNs,
                                 uint32_t frameCount);

// A queue on the default device of its direction, of the backend in force.
int paNewOutput(const PaFormat_t& format, PaOutputCallback callback, void* user, PaQueue** queue);
int paNewInput(const PaFormat_t& format, PaInputCallback callback, void* user, PaQueue** queue);
// The device whose UID equals uid exactly; before start only. An unknown UID
// leaves the queue on its device and gives paErrUnknownDevice.
int paSetCurrentDevice(PaQueue* queue, const char* uid);
int paAllocateBuffer(PaQueue* queue, uint32_t bytes, PaBuffer_t** buffer);
// Output: plays dataBytes after what is queued. Input: fills capacityBytes.
int paEnqueueBuffer(PaQueue* queue, PaBuffer_t* buffer);
// Starts at once, also with nothing enqueued: an output then plays silence
// (an underrun) until a buffer comes, an input drops its periods.
int paStart(PaQueue* queue);
// Synchronous and immediate: when it returns no callback runs and none will
// follow; buffers still queued are dropped without callbacks. Harmless on a
// stopped queue.
int paStop(PaQueue* queue);
// Nothing to flush after an immediate stop; kept for the callers' order.
int paFlush(PaQueue* queue);
int paFreeBuffer(PaQueue* queue, PaBuffer_t* buffer);
// Stops the queue and releases it with its remaining buffers.
int paDispose(PaQueue* queue);
int paGetQueueStats(PaQueue* queue, PaQueueStats_t* stats);

// False when the backend has no device in that direction.
bool paGetDefaultDeviceUid(PaDirection_t direction, std::string* uid);
// Appends the devices that have at least one stream in that direction;
// false (nothing appended) when there is none.
bool paListDevices(PaDirection_t direction, std::vector<PaDeviceInfo_t>* devices);

// The backend that new queues and enumeration use (auto by default).
void paSetBackend(PaBackend_t backend);
// The backend in force, auto resolved.
PaBackend_t paGetBackend();
bool paAlsaCardPresent();

/*
 * Checks arguments and routes each call: creation and enumeration go to the ALSA or the virtual
 * backend, while operations on an existing queue go to the PaQueue object itself. The backend
 * choice is the one piece of state here and is consulted at each creation or enumeration, so
 * switching it leaves queues already made as they are. A queue belongs to the caller from
 * paNewOutput or paNewInput until paDispose.
 */
#include "platform/linux/PlatformAudio.h"

#include <atomic>

#include "platform/linux/PaQueue.h"

namespace {

std::atomic<int> g_backend{paBackendAuto};

bool supportedFormat(const PaFormat_t& format) {
  return format.sampleRate >= 8000 && format.sampleRate <= 192000 && (format.channels == 1 || format.channels == 2);
}

// Serves both directions, with the callback of the other direction null. *queue is written only at
// the end, so after an error the caller's pointer is unchanged. For example, 44100 Hz with 2
// channels passes, while 7999 Hz or 3 channels gives paErrUnsupportedFormat before a device is
// looked up.
int newQueue(PaDirection_t direction, const PaFormat_t& format, PaOutputCallback output, PaInputCallback input,
             void* user, PaQueue** queue) {
  if (queue == nullptr || (output == nullptr && input == nullptr)) {
    return paErrInvalidArgument;
  }
  if (!supportedFormat(format)) {
    return paErrUnsupportedFormat;
  }
  std::string uid;
  // The UID itself is not used: the lookup only establishes that this direction has a device.
  if (!paGetDefaultDeviceUid(direction, &uid)) {
    return paErrNoDevice;
  }
  std::unique_ptr<PaQueue> made = paGetBackend() == paBackendAlsa
                                      ? PaAlsaBackend::makeQueue(direction, format, output, input, user)
                                      : PaVirtualBackend::makeQueue(direction, format, output, input, user);
  *queue = made.release();
  return paOk;
}

}  // namespace

int paNewOutput(const PaFormat_t& format, PaOutputCallback callback, void* user, PaQueue** queue) {
  return callback == nullptr ? paErrInvalidArgument : newQueue(paDirOutput, format, callback, nullptr, user, queue);
}

int paNewInput(const PaFormat_t& format, PaInputCallback callback, void* user, PaQueue** queue) {
  return callback == nullptr ? paErrInvalidArgument : newQueue(paDirInput, format, nullptr, callback, user, queue);
}

int paSetCurrentDevice(PaQueue* queue, const char* uid) {
  return queue != nullptr ? queue->setCurrentDevice(uid) : paErrInvalidArgument;
}

int paAllocateBuffer(PaQueue* queue, uint32_t bytes, PaBuffer_t** buffer) {
  return queue != nullptr ? queue->allocateBuffer(bytes, buffer) : paErrInvalidArgument;
}

int paEnqueueBuffer(PaQueue* queue, PaBuffer_t* buffer) {
  return queue != nullptr ? queue->enqueue(buffer) : paErrInvalidArgument;
}

int paStart(PaQueue* queue) { return queue != nullptr ? queue->start() : paErrInvalidArgument; }

int paStop(PaQueue* queue) { return queue != nullptr ? queue->stop() : paErrInvalidArgument; }

int paFlush(PaQueue* queue) { return queue != nullptr ? paOk : paErrInvalidArgument; }

int paFreeBuffer(PaQueue* queue, PaBuffer_t* buffer) {
  return queue != nullptr ? queue->freeBuffer(buffer) : paErrInvalidArgument;
}

int paDispose(PaQueue* queue) {
  if (queue == nullptr) {
    return paErrInvalidArgument;
  }
  // Stop must come before delete, because the queue's thread may still be using the object. If it
  // fails nothing is freed and the caller still owns the queue.
  const int stopped = queue->stop();
  if (stopped != paOk) {
    return stopped;  // from the queue's own callback: it cannot go now
  }
  delete queue;
  return paOk;
}

int paGetQueueStats(PaQueue* queue, PaQueueStats_t* stats) {
  if (queue == nullptr || stats == nullptr) {
    return paErrInvalidArgument;
  }
  *stats = queue->stats();
  return paOk;
}

bool paGetDefaultDeviceUid(PaDirection_t direction, std::string* uid) {
  if (uid == nullptr) {
    return false;
  }
  return paGetBackend() == paBackendAlsa ? PaAlsaBackend::defaultDeviceUid(direction, uid)
                                         : PaVirtualBackend::defaultDeviceUid(direction, uid);
}

bool paListDevices(PaDirection_t direction, std::vector<PaDeviceInfo_t>* devices) {
  if (devices == nullptr) {
    return false;
  }
  return paGetBackend() == paBackendAlsa ? PaAlsaBackend::listDevices(direction, devices)
                                         : PaVirtualBackend::listDevices(direction, devices);
}

void paSetBackend(PaBackend_t backend) { g_backend.store(backend); }

// Auto is resolved anew on each call and the answer is not stored, so the result is never
// paBackendAuto.
PaBackend_t paGetBackend() {
  const auto chosen = static_cast<PaBackend_t>(g_backend.load());
  if (chosen != paBackendAuto) {
    return chosen;
  }
  return PaAlsaBackend::cardPresent() ? paBackendAlsa : paBackendVirtual;
}

bool paAlsaCardPresent() { return PaAlsaBackend::cardPresent(); }

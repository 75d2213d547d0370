// The ALSA backend, for machines with a sound card: the hardware paces the
// queue. The device is opened non-blocking so that the loop can look at
// stop between waits of at most kWaitMs; an underrun or overrun (-EPIPE) is
// recovered and the loop goes on.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/linux/PaQueue.h"

namespace {

constexpr const char* kDefaultPcm = "default";
constexpr unsigned kLatencyUs = 150000;  // three 50 ms buffers, as the devices keep queued
constexpr int kWaitMs = 20;
// sleepUntil ends early only for a stop, not for an enqueue, so a buffer queued into a dry output
// can wait up to this long.
constexpr auto kIdleWait = std::chrono::milliseconds(10);

uint64_t nowNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(PaQueue::Clock::now().time_since_epoch()).count());
}

// The first line of a hint's description, and the rest.
void splitDescription(const char* text, std::string* first, std::string* rest) {
  const std::string description = text != nullptr ? text : "";
  // Without a newline the whole text is the first part, since substr accepts npos as its length.
  const size_t newline = description.find('\n');
  *first = description.substr(0, newline);
  *rest = newline == std::string::npos ? "" : description.substr(newline + 1);
}

class AlsaQueue final : public PaQueue {
 public:
  AlsaQueue(PaDirection_t direction, const PaFormat_t& format, PaOutputCallback output, PaInputCallback input,
            void* user)
      : PaQueue(direction, format, output, input, user) {}
  ~AlsaQueue() override { stop(); }

 private:
  bool knowsDevice(const std::string& uid) override {
    std::vector<PaDeviceInfo_t> devices;
    PaAlsaBackend::listDevices(direction(), &devices);
    for (const PaDeviceInfo_t& device : devices) {
      if (device.uid == uid) {
        return true;
      }
    }
    return false;
  }

  // An empty uid means no device was chosen and opens the default one. start does not call
  // closeDevice after a failed open, so each failure here has to leave m_pcm closed and null.
  int openDevice(const std::string& uid) override {
    const char* const name = uid.empty() ? kDefaultPcm : uid.c_str();
    const snd_pcm_stream_t stream = direction() == paDirOutput ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
    if (snd_pcm_open(&m_pcm, name, stream, SND_PCM_NONBLOCK) < 0) {
      m_pcm = nullptr;
      return paErrDevice;
    }
    // The 1 lets ALSA resample when the hardware does not run at the queue's rate.
    if (snd_pcm_set_params(m_pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED,
                           static_cast<unsigned>(format().channels), static_cast<unsigned>(format().sampleRate), 1,
                           kLatencyUs) < 0) {
      closeDevice();
      return paErrUnsupportedFormat;
    }
    // What an input reads while no buffer is queued: 20 ms, dropped.
    m_discard.assign(static_cast<size_t>(format().sampleRate / 50 * format().channels), 0);
    return paOk;
  }

  void closeDevice() override {
    if (m_pcm != nullptr) {
      // Drop discards what the device still holds; draining would make stop wait for it to play.
      snd_pcm_drop(m_pcm);
      snd_pcm_close(m_pcm);
      m_pcm = nullptr;
    }
  }

  void runLoop() override { direction() == paDirOutput ? runOutput() : runInput(); }

  // A buffer is complete once the device has accepted its frames, not once they were heard, so the
  // callback runs ahead of the sound by what the device holds.
  void runOutput() {
    bool dry = false;
    while (!stopRequested()) {
      PaBuffer_t* const buffer = takeNext();
      if (buffer == nullptr) {
        // The device underruns meanwhile; the next write recovers it.
        if (!dry) {
          // Counted once for a gap, not once for each 10 ms look at the FIFO.
          countUnderrun();
          dry = true;
        }
        sleepUntil(Clock::now() + kIdleWait);
        continue;
      }
      dry = false;
      if (!transfer(buffer->data, buffer->dataBytes / frameBytes(), durationOf(buffer->dataBytes))) {
        // The buffer stays in flight without its callback; stop clears its busy mark after the
        // join.
        return;
      }
      complete(buffer, nowNanos());
    }
  }

  void runInput() {
    // Waiting on a prepared capture stream does not start it, so without this no frames would
    // arrive.
    snd_pcm_start(m_pcm);
    while (!stopRequested()) {
      PaBuffer_t* const buffer = takeNext();
      if (buffer == nullptr) {
        // Unlike the output, this counts every dropped 20 ms block: 60 ms without a buffer gives
        // three overruns.
        countOverrun();
        const size_t bytes = m_discard.size() * sizeof(int16_t);
        if (!transfer(m_discard.data(), bytes / frameBytes(), durationOf(bytes))) {
          return;
        }
        continue;
      }
      const size_t frames = buffer->capacityBytes / frameBytes();
      if (!transfer(buffer->data, frames, durationOf(buffer->capacityBytes))) {
        return;
      }
      // Set before complete, which derives the callback's frame count from dataBytes.
      buffer->dataBytes = static_cast<uint32_t>(frames * frameBytes());
      complete(buffer, nowNanos());
    }
  }

  // Writes or reads all frames; false on stop. A device that fails past
  // recovery keeps the buffer's time instead, so the queue's rhythm holds.
  bool transfer(void* data, size_t frames, Clock::duration length) {
    auto* bytes = static_cast<uint8_t*>(data);
    while (frames > 0) {
      if (stopRequested()) {
        return false;
      }
      const snd_pcm_sframes_t done = direction() == paDirOutput
                                         ? snd_pcm_writei(m_pcm, bytes, frames)
                                         : snd_pcm_readi(m_pcm, bytes, frames);
      if (done == -EAGAIN) {
        // The device is full (output) or empty (input). The result can be ignored because the next
        // write or read reports any error itself.
        snd_pcm_wait(m_pcm, kWaitMs);
        continue;
      }
      if (done < 0) {
        // Recovery covers an interrupted call, an underrun or overrun and a suspended device;
        // other errors come back negative. The 1 keeps ALSA from printing messages.
        if (snd_pcm_recover(m_pcm, static_cast<int>(done), 1) < 0) {
          if (direction() == paDirInput) {
            // Only the part not yet read becomes silence; frames read before the failure stay.
            std::memset(bytes, 0, frames * frameBytes());
          }
          // True after the full length, so the caller completes the buffer as if it had been
          // transferred; false if a stop cuts the sleep short.
          return sleepUntil(Clock::now() + length);
        }
        // Recovery leaves the stream prepared but not running. Playback starts again as writes
        // fill the device, while capture has to be started by hand.
        if (direction() == paDirInput) {
          snd_pcm_start(m_pcm);
        }
        continue;
      }
      // A non-blocking call may move only part of the request: if 1000 of 2400 stereo frames are
      // taken, bytes moves on by 4000 and 1400 frames remain.
      bytes += static_cast<size_t>(done) * frameBytes();
      frames -= static_cast<size_t>(done);
    }
    return true;
  }

  snd_pcm_t* m_pcm = nullptr;  // open from start to stop; the loop's alone meanwhile
  // Holds sampleRate / 50 * channels samples: 48000 Hz stereo gives 960 * 2 = 1920 samples, or
  // 3840 bytes.
  std::vector<int16_t> m_discard;
};

}  // namespace

namespace PaAlsaBackend {

std::unique_ptr<PaQueue> makeQueue(PaDirection_t direction, const PaFormat_t& format, PaOutputCallback output,
                                   PaInputCallback input, void* user) {
  return std::make_unique<AlsaQueue>(direction, format, output, input, user);
}

bool cardPresent() {
  int card = -1;
  // Asking for the card after -1 yields the first one; card stays -1 when there is none.
  return snd_card_next(&card) == 0 && card >= 0;
}

bool defaultDeviceUid(PaDirection_t, std::string* uid) {
  if (!cardPresent()) {
    return false;
  }
  *uid = kDefaultPcm;
  return true;
}

// Entries collect in a local list and are appended at the end, so a false return leaves the
// caller's vector as it was.
bool listDevices(PaDirection_t direction, std::vector<PaDeviceInfo_t>* devices) {
  if (!cardPresent()) {
    return false;
  }
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0) {
    return false;
  }
  const char* const wanted = direction == paDirOutput ? "Output" : "Input";
  bool listedDefault = false;
  std::vector<PaDeviceInfo_t> found;
  for (void** hint = hints; *hint != nullptr; ++hint) {
    char* const name = snd_device_name_get_hint(*hint, "NAME");
    char* const description = snd_device_name_get_hint(*hint, "DESC");
    // No IOID: the device has streams both ways.
    char* const ioid = snd_device_name_get_hint(*hint, "IOID");
    if (name != nullptr && (ioid == nullptr || std::strcmp(ioid, wanted) == 0)) {
      PaDeviceInfo_t device;
      device.uid = name;
      splitDescription(description, &device.name, &device.model);
      listedDefault = listedDefault || device.uid == kDefaultPcm;
      found.push_back(device);
    }
    // ALSA allocates each hint string for the caller, and the device holds its own copies by now.
    // Freeing a null one does nothing.
    std::free(name);
    std::free(description);
    std::free(ioid);
  }
  snd_device_name_free_hint(hints);
  // The default device can be opened even if the hints leave it out, so it is added in front;
  // otherwise knowsDevice would refuse it.
  if (!listedDefault) {
    PaDeviceInfo_t device;
    device.uid = kDefaultPcm;
    device.name = "Default";
    found.insert(found.begin(), device);
  }
  devices->insert(devices->end(), found.begin(), found.end());
  return true;
}

}  // namespace PaAlsaBackend

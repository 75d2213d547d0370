// The middle of the impairment run: a user-space stand-in for a lossy,
// jittery network, for kernels without netem. It joins a multicast group on
// one interface and resends every datagram of the group on another, to the
// same group and port, after the impairments:
//   - loss: each datagram dropped with a probability,
//   - delay and jitter: held for delay +- jitter ms (uniform), so datagrams
//     whose delays cross are reordered as on a real path,
//   - reordering: each datagram held back a further time with a probability,
//   - duplication: each datagram that goes out sent twice with a probability,
//   - an outage: everything dropped for a span after the first RTP datagram.
// Deterministic: the fate of the k-th RTP datagram of the k-th stream (by
// SSRC, counted from its first sequence number) depends only on the seed
// and k, so runs with one seed lose the same frames of a transmission
// whatever else the group carries; other datagrams draw by their count.
//
//   impairer --from IF --to IF --group ADDRESS --port PORT [--seed N]
//            [--loss PCT] [--delay MS] [--jitter MS] [--reorder PCT[,MS]]
//            [--duplicate PCT] [--outage AT_MS,LENGTH_MS] [--audio-pt PT] [--log FILE]
//
// Prints "READY" once its sockets are up, and on SIGINT or SIGTERM one line
// "IMPAIR|datagrams=..|forwarded=..|lost=..|duplicated=..|audio=..|audioLost=.."
// (audio: RTP datagrams of the audio payload type with a payload). With --log,
// one line per datagram received: "<ms since the first> <bytes> <payload
// type> <sequence> <fate>" (RTP fields "-" for other datagrams; fate "lost",
// or the delay in ms, "x2" when duplicated).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <queue>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;

void onStopSignal(int) { g_stop = 1; }

struct Settings_t {
  std::string fromInterface;
  std::string toInterface;
  std::string group;
  int port = 0;
  uint64_t seed = 1;
  double lossPercent = 0.0;
  double delayMs = 0.0;
  double jitterMs = 0.0;
  double reorderPercent = 0.0;
  double reorderMs = 70.0;
  double duplicatePercent = 0.0;
  double outageAtMs = -1.0;
  double outageMs = 0.0;
  int audioPayloadType = 118;
  std::string logPath;
};

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "impairer: %s\nusage: impairer --from IF --to IF --group ADDRESS --port PORT [--seed N] [--loss PCT]\n"
               "  [--delay MS] [--jitter MS] [--reorder PCT[,MS]] [--duplicate PCT] [--outage AT_MS,LENGTH_MS]\n"
               "  [--audio-pt PT] [--log FILE]\n",
               problem);
  std::exit(2);
}

double number(const char* text) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || value < 0.0) usage("a setting is not a number of at least 0");
  return value;
}

// "A,B" into two numbers; B keeps its value when absent.
void pair(const char* text, double* first, double* second) {
  const std::string value = text;
  const size_t comma = value.find(',');
  *first = number(value.substr(0, comma).c_str());
  if (comma != std::string::npos) *second = number(value.substr(comma + 1).c_str());
}

Settings_t parse(int argc, char** argv) {
  Settings_t settings;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage("a setting without its value");
    const char* value = argv[i + 1];
    if (name == "--from") settings.fromInterface = value;
    else if (name == "--to") settings.toInterface = value;
    else if (name == "--group") settings.group = value;
    else if (name == "--port") settings.port = static_cast<int>(number(value));
    else if (name == "--seed") settings.seed = static_cast<uint64_t>(number(value));
    else if (name == "--loss") settings.lossPercent = number(value);
    else if (name == "--delay") settings.delayMs = number(value);
    else if (name == "--jitter") settings.jitterMs = number(value);
    else if (name == "--reorder") pair(value, &settings.reorderPercent, &settings.reorderMs);
    else if (name == "--duplicate") settings.duplicatePercent = number(value);
    else if (name == "--outage") pair(value, &settings.outageAtMs, &settings.outageMs);
    else if (name == "--audio-pt") settings.audioPayloadType = static_cast<int>(number(value));
    else if (name == "--log") settings.logPath = value;
    else usage(("unknown setting " + name).c_str());
  }
  if (settings.fromInterface.empty() || settings.toInterface.empty() || settings.group.empty() ||
      settings.port <= 0 || settings.port > 65535) {
    usage("--from, --to, --group and --port are needed");
  }
  if (settings.jitterMs > settings.delayMs) usage("the jitter cannot exceed the delay");
  return settings;
}

// ---- the draws ---------------------------------------------------------------------

uint64_t splitMix(uint64_t value) {
  value += 0x9e3779b97f4a7c15ULL;
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
  return value ^ (value >> 31);
}

// Four independent numbers in [0, 1) for one datagram.
struct Draws_t {
  double loss, jitter, reorder, duplicate;
};

Draws_t drawsFor(uint64_t seed, uint64_t key) {
  uint64_t state = splitMix(seed ^ splitMix(key));
  double values[4];
  for (double& value : values) {
    state = splitMix(state);
    value = static_cast<double>(state >> 11) / 9007199254740992.0;  // 2^53
  }
  return {values[0], values[1], values[2], values[3]};
}

// What identifies a datagram's fate: its place in its RTP stream, or its
// count among the datagrams that are not RTP.
class FateKeys {
 public:
  struct Key_t {
    uint64_t key;
    bool audio;
  };

  explicit FateKeys(int audioPayloadType) : m_audioPayloadType(audioPayloadType) {}

  Key_t keyOf(const uint8_t* data, size_t size) {
    if (size < 12 || (data[0] >> 6) != 2) return {(1ULL << 63) | m_others++, false};
    const uint16_t sequence = static_cast<uint16_t>(data[2] << 8 | data[3]);
    const uint32_t ssrc = static_cast<uint32_t>(data[8]) << 24 | static_cast<uint32_t>(data[9]) << 16 |
                          static_cast<uint32_t>(data[10]) << 8 | data[11];
    auto stream = m_streams.find(ssrc);
    if (stream == m_streams.end()) {
      stream = m_streams.emplace(ssrc, Stream_t{static_cast<uint64_t>(m_streams.size()), sequence}).first;
    }
    const uint16_t place = static_cast<uint16_t>(sequence - stream->second.firstSequence);
    const bool audio = (data[1] & 0x7f) == m_audioPayloadType && size > headerBytes(data, size);
    return {stream->second.ordinal << 16 | place, audio};
  }

 private:
  struct Stream_t {
    uint64_t ordinal;
    uint16_t firstSequence;
  };

  // The fixed header, the CSRCs and the extension.
  static size_t headerBytes(const uint8_t* data, size_t size) {
    size_t bytes = 12 + 4 * static_cast<size_t>(data[0] & 0x0f);
    if ((data[0] & 0x10) != 0 && bytes + 4 <= size) {
      bytes += 4 + 4 * static_cast<size_t>(data[bytes + 2] << 8 | data[bytes + 3]);
    }
    return bytes;
  }

  const int m_audioPayloadType;
  std::map<uint32_t, Stream_t> m_streams;
  uint64_t m_others = 0;
};

// ---- the sockets --------------------------------------------------------------------

int openReceiver(const Settings_t& settings, in_addr group) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Only the group joined here, not every group some socket of the node joined.
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(settings.port));
  local.sin_addr = group;
  ip_mreqn membership{};
  membership.imr_multiaddr = group;
  membership.imr_ifindex = static_cast<int>(if_nametoindex(settings.fromInterface.c_str()));
  if (fd < 0 || membership.imr_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
    std::perror("impairer: the receiving socket");
    std::exit(1);
  }
  return fd;
}

int openSender(const Settings_t& settings) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const unsigned char ttl = 1, loop = 0;
  ip_mreqn out{};
  out.imr_ifindex = static_cast<int>(if_nametoindex(settings.toInterface.c_str()));
  if (fd < 0 || out.imr_ifindex == 0 || ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
    std::perror("impairer: the sending socket");
    std::exit(1);
  }
  return fd;
}

// ---- the relay ----------------------------------------------------------------------

struct Pending_t {
  Clock::time_point due;
  uint64_t order;  // arrival order among datagrams due at one moment
  std::vector<uint8_t> bytes;
  bool operator>(const Pending_t& other) const {
    return due != other.due ? due > other.due : order > other.order;
  }
};

struct Counts_t {
  uint64_t datagrams = 0, forwarded = 0, lost = 0, duplicated = 0, audio = 0, audioLost = 0, overflow = 0;
};

class Relay {
 public:
  // Held datagrams beyond this are dropped (and counted): the relay's memory
  // stays bounded whatever the settings.
  static constexpr size_t kMaxPending = 4096;

  Relay(const Settings_t& settings, int receiver, int sender, sockaddr_in destination)
      : m_settings(settings), m_receiver(receiver), m_sender(sender), m_destination(destination),
        m_keys(settings.audioPayloadType),
        m_log(settings.logPath.empty() ? nullptr : std::fopen(settings.logPath.c_str(), "w")) {}
  ~Relay() {
    if (m_log != nullptr) std::fclose(m_log);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void run() {
    std::vector<uint8_t> buffer(65536);
    while (!g_stop) {
      sendDue();
      pollfd readable{m_receiver, POLLIN, 0};
      const timespec wait = untilNextDue();
      if (::ppoll(&readable, 1, &wait, nullptr) > 0 && (readable.revents & POLLIN) != 0) {
        const ssize_t got = ::recv(m_receiver, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) onDatagram(buffer.data(), static_cast<size_t>(got));
      }
    }
  }

  const Counts_t& counts() const { return m_counts; }

 private:
  void onDatagram(const uint8_t* data, size_t size) {
    const Clock::time_point now = Clock::now();
    ++m_counts.datagrams;
    const FateKeys::Key_t key = m_keys.keyOf(data, size);
    m_counts.audio += key.audio ? 1 : 0;
    if (key.key >> 63 == 0 && !m_sawRtp) {
      m_sawRtp = true;
      m_firstRtp = now;
    }
    const Draws_t draws = drawsFor(m_settings.seed, key.key);
    if (!m_sawAny) {
      m_sawAny = true;
      m_first = now;
    }
    if (inOutage(now) || draws.loss * 100.0 < m_settings.lossPercent) {
      ++m_counts.lost;
      m_counts.audioLost += key.audio ? 1 : 0;
      log(now, data, size, "lost");
      return;
    }
    double delayMs = m_settings.delayMs + (2.0 * draws.jitter - 1.0) * m_settings.jitterMs;
    if (draws.reorder * 100.0 < m_settings.reorderPercent) delayMs += m_settings.reorderMs;
    const Clock::time_point due =
        now + std::chrono::microseconds(static_cast<int64_t>(std::max(0.0, delayMs) * 1000.0));
    const int copies = draws.duplicate * 100.0 < m_settings.duplicatePercent ? 2 : 1;
    m_counts.duplicated += static_cast<uint64_t>(copies - 1);
    char fate[32];
    std::snprintf(fate, sizeof(fate), "%.1f%s", std::max(0.0, delayMs), copies > 1 ? " x2" : "");
    log(now, data, size, fate);
    for (int copy = 0; copy < copies; ++copy) {
      if (m_pending.size() >= kMaxPending) {
        ++m_counts.overflow;
        continue;
      }
      m_pending.push(Pending_t{due, m_order++, std::vector<uint8_t>(data, data + size)});
    }
    sendDue();
  }

  void log(Clock::time_point now, const uint8_t* data, size_t size, const char* fate) {
    if (m_log == nullptr) return;
    const double ms = std::chrono::duration<double, std::milli>(now - m_first).count();
    if (size >= 12 && (data[0] >> 6) == 2) {
      std::fprintf(m_log, "%.1f %zu %d %d %s\n", ms, size, data[1] & 0x7f, data[2] << 8 | data[3], fate);
    } else {
      std::fprintf(m_log, "%.1f %zu - - %s\n", ms, size, fate);
    }
  }

  bool inOutage(Clock::time_point now) const {
    if (m_settings.outageAtMs < 0.0 || !m_sawRtp) return false;
    const double sinceFirstMs = std::chrono::duration<double, std::milli>(now - m_firstRtp).count();
    return sinceFirstMs >= m_settings.outageAtMs && sinceFirstMs < m_settings.outageAtMs + m_settings.outageMs;
  }

  void sendDue() {
    const Clock::time_point now = Clock::now();
    while (!m_pending.empty() && m_pending.top().due <= now) {
      const std::vector<uint8_t>& bytes = m_pending.top().bytes;
      if (::sendto(m_sender, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_destination),
                   sizeof(m_destination)) == static_cast<ssize_t>(bytes.size())) {
        ++m_counts.forwarded;
      }
      m_pending.pop();
    }
  }

  // A second when nothing is held, so a stop signal is seen within one.
  timespec untilNextDue() const {
    std::chrono::nanoseconds wait = std::chrono::seconds(1);
    if (!m_pending.empty()) {
      wait = std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                       m_pending.top().due - Clock::now()));
    }
    const long long nanos = wait.count();
    return timespec{static_cast<time_t>(nanos / 1000000000LL), static_cast<long>(nanos % 1000000000LL)};
  }

  const Settings_t& m_settings;
  const int m_receiver;
  const int m_sender;
  const sockaddr_in m_destination;
  FateKeys m_keys;
  std::priority_queue<Pending_t, std::vector<Pending_t>, std::greater<Pending_t>> m_pending;
  uint64_t m_order = 0;
  std::FILE* const m_log;
  bool m_sawRtp = false;
  Clock::time_point m_firstRtp;
  bool m_sawAny = false;
  Clock::time_point m_first;
  Counts_t m_counts;
};

}  // namespace

int main(int argc, char** argv) {
  const Settings_t settings = parse(argc, argv);
  in_addr group{};
  if (inet_pton(AF_INET, settings.group.c_str(), &group) != 1 || (ntohl(group.s_addr) >> 28) != 14) {
    usage("--group is not an IPv4 multicast address");
  }
  struct sigaction stop {};
  stop.sa_handler = onStopSignal;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);

  const int receiver = openReceiver(settings, group);
  const int sender = openSender(settings);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(static_cast<uint16_t>(settings.port));
  destination.sin_addr = group;
  std::printf("READY\n");
  std::fflush(stdout);

  Relay relay(settings, receiver, sender, destination);
  relay.run();
  const Counts_t& counts = relay.counts();
  std::printf("IMPAIR|datagrams=%llu|forwarded=%llu|lost=%llu|duplicated=%llu|audio=%llu|audioLost=%llu|overflow=%llu\n",
              static_cast<unsigned long long>(counts.datagrams), static_cast<unsigned long long>(counts.forwarded),
              static_cast<unsigned long long>(counts.lost), static_cast<unsigned long long>(counts.duplicated),
              static_cast<unsigned long long>(counts.audio), static_cast<unsigned long long>(counts.audioLost),
              static_cast<unsigned long long>(counts.overflow));
  ::close(receiver);
  ::close(sender);
  return 0;
}

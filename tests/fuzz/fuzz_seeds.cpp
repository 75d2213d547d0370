// Writes the seed corpora of the fuzz targets from the golden vectors, and a
// few statement texts for the caller-SQL gate: <directory>/<target>/<name>.
// The raw target's seeds are also written encrypted with its receiver's key,
// as they arrive on the wire.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "shared/discovery/SapAdvert.h"
#include "support/RtpGoldenVectors.h"

namespace {

// A failed open leaves the stream in a failed state and the write then does nothing, so the one
// test at the end covers it. The file is created or replaced, but its directory must already
// exist: ofstream makes none, so callers run create_directories first.
bool writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Statement texts for the caller-SQL gate: what it lets through and what it
// refuses.
bool writeTimelineQuerySeeds(const std::filesystem::path& directory) {
  // '{G}' is the group the time-line query target seeds two of its rows with, so the first
  // statement has rows to match there.
  static const char* const kStatements[] = {
      "select event_id, type from timeline_events where group_id = '{G}' order by ts_started desc limit 5",
      "select count(*), max(tx_id) from timeline_events group by group_id",
      "with recursive c(x) as (select 1 union all select x + 1 from c limit 100) select sum(x) from c",
      "select 1; delete from timeline_events",
      "attach database 'x.sqlite' as x",
      "vacuum into 'copy.sqlite'",
      "pragma writable_schema = 1",
      "insert into engine_kv_pairs values ('shutdown_ok', '1')",
      "select load_extension('x')",
      "begin; rollback",
  };
  std::filesystem::create_directories(directory);
  int index = 0;
  for (const char* statement : kStatements) {
    const std::string text = statement;
    // Files are named by position, sql-0 to sql-9, so a statement inserted in the middle shifts
    // the names after it. The bytes come from the string's range and carry no terminating NUL, as
    // the target takes its length from the input size.
    if (!writeFile(directory / ("sql-" + std::to_string(index++)), std::vector<uint8_t>(text.begin(), text.end()))) {
      std::fprintf(stderr, "cannot write the time-line query seeds\n");
      return false;
    }
  }
  return true;
}

// The golden adverts: short and long group lines, node, tool and digest.
bool writeSapSeeds(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  // The first advert has one group whose two address and port pairs are equal. The second has two
  // groups whose pairs differ, one of them with IPv6 addresses.
  const std::vector<std::vector<std::string>> adverts{
      {SapAdvert::formatGroupLine("{G1}", 1, "239.1.1.1", 5000, "239.1.1.1", 5000)},
      {SapAdvert::formatGroupLine("{G1}", 1, "239.1.1.1", 5000, "239.1.1.2", 5000),
       SapAdvert::formatGroupLine("g2", 3, "ff15::1", 6000, "ff15::2", 6002)},
  };
  int index = 0;
  for (const auto& lines : adverts) {
    const std::vector<uint8_t> datagram =
        SapAdvert::buildDatagram(SapAdvert::buildText(lines, "NODE-1", "Halvex Engine"), "224.2.127.254");
    if (!writeFile(directory / ("advert-" + std::to_string(index++)), datagram)) {
      std::fprintf(stderr, "cannot write the sap seeds\n");
      return false;
    }
  }
  return true;
}

// Streamer datagrams: the path byte, then the datagram (the clear text of the
// sealed paths, which the target seals itself). Session 77, as the target's.
bool writeUdpStreamSeeds(const std::filesystem::path& directory) {
  // After the path byte come 1, 0 and the op, then the session as eight bytes in network order, so
  // 77 sits in the last. Only the sealed paths have a sequence between this header and the
  // payload.
  auto datagram = [](uint8_t path, uint8_t op, bool sealed, uint32_t sequence, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes = {path, 1, 0, op, 0, 0, 0, 0, 0, 0, 0, 77};
    if (sealed) {
      // Highest byte first: sequence 3 becomes 0, 0, 0, 3. The shift has to be signed, since the
      // loop ends when it drops to -8; an unsigned one would wrap and never end.
      for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<uint8_t>(sequence >> shift));
      }
    }
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
  };
  // Relay frames in network order: version, op, id, length.
  const std::vector<uint8_t> hello = {1, 0, 0, 19, 0, 0, 0, 1, 0, 0};
  // The length 0, 4 counts the four bytes after the ten header bytes. The hello frame has length 0
  // and is a header alone.
  const std::vector<uint8_t> stream = {1, 0, 0, 9, 0, 0, 0, 0, 0, 4, 0, 1, 0xEE, 0xFF};
  const std::vector<uint8_t> tick(8, 0);
  // The first argument is the path the target picks with its first byte modulo 4.
  const std::pair<const char*, std::vector<uint8_t>> seeds[] = {
      {"clear-frame", datagram(0, 0, false, 0, hello)},
      {"clear-keepalive-answer", datagram(0, 2, false, 0, tick)},
      {"aes-frame", datagram(1, 0, true, 1, stream)},
      {"chacha-pool-keepalive-answer", datagram(2, 2, true, 2, tick)},
      {"chacha-pool-frame", datagram(2, 0, true, 3, hello)},
  };
  std::filesystem::create_directories(directory);
  for (const auto& seed : seeds) {
    if (!writeFile(directory / seed.first, seed.second)) {
      std::fprintf(stderr, "cannot write the UDP stream seeds\n");
      return false;
    }
  }
  return true;
}

// Notifications, announcements, responses and device configurations of the
// discovery readers.
bool writeDiscoverySeeds(const std::filesystem::path& root) {
  std::string cistech(12, '\0');
  // Each label follows its length, as in a DNS name: 3 for gv1, 5 for _roip. A hex escape takes in
  // every hex digit after it, which works here because g, _ and l are none.
  cistech += "\x03gv1\x05_roip\x04_tcp\x05local";
  // The labels end at byte 33, so this adds 13 zero bytes and the text that follows starts at
  // offset 46.
  cistech.resize(46, '\0');
  cistech += "Fire\"239.2.2.2\"5000\"";
  // Each name is the target's directory and the file. In the trellisware seed the NUL is added as
  // a char, because a string built from a literal would stop at it; the target splits there into
  // radio and gateway texts.
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"ssdp/notify",
       "NOTIFY * HTTP/1.1\r\nX-CORSANO-ID: dev1\r\nX-CORSANO-CV: 3\r\nLOCATION: http://10.0.0.5:8080/config\r\n"
       "CACHE-CONTROL: max-age=1800\r\n\r\n"},
      {"cistech/announcement", cistech},
      {"http_response/ok", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {"http_response/not-found", "HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\n"},
      {"documents/group",
       R"({"id":"{G}","type":1,"name":"G","rx":{"address":"239.1.1.1","port":5000},"_attached":{"a":[1,{"b":2}]}})"},
      {"documents/bridge", R"({"id":"{B}","groups":["{G1}","{G2}"],"enabled":true})"},
      {"documents/timeline-event", R"({"halvexEvent":{"id":"{E}","type":2,"direction":1,"started":1}})"},
      {"device_configurations/corsano",
       R"({"thingInfo":{"id":"dev1"},"talkGroups":[{"type":1,"id":"tg-1","rx":{"address":"239.1.1.1","port":5000}}]})"},
      {"device_configurations/trellisware",
       std::string(R"([{"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"ch1","comsec_key":"k"}]}])") + '\0' +
           R"([{"ingress":{"enabled":true,"address":"239.1.1.1","port":5000},)"
           R"("egress":{"enabled":true,"address":"239.1.1.2","port":5002}}])"},
  };
  for (const auto& seed : seeds) {
    const std::filesystem::path path = root / seed.first;
    // Several seeds share a directory; creating one that exists is no error.
    std::filesystem::create_directories(path.parent_path());
    if (!writeFile(path, std::vector<uint8_t>(seed.second.begin(), seed.second.end()))) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns 2 for a wrong argument count and 1 at the first seed that fails, leaving the files
// written so far in place.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  // Algorithm, key and key size must match the decryptor in the raw target, or the encrypted seeds
  // would not open to the golden bytes there.
  const auto encryptor = Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, FuzzSupport::fixedKey(), 256);
  for (const RtpGoldenVectors::Seed& seed : RtpGoldenVectors::seeds()) {
    const std::filesystem::path directory = root / seed.target;
    std::filesystem::create_directories(directory);
    if (!writeFile(directory / seed.name, seed.bytes)) {
      std::fprintf(stderr, "cannot write %s\n", (directory / seed.name).c_str());
      return 1;
    }
    if (std::string(seed.target) == "raw") {
      // The ciphertext can be longer than the clear text, so the buffer has room for the largest
      // expansion and is then cut to the length transform returns. A length of 0 counts as a
      // failure.
      std::vector<uint8_t> cipher(seed.bytes.size() + Crypto::Transformer::kMaxExpansion);
      cipher.resize(encryptor->transform(seed.bytes.data(), seed.bytes.size(), 0, cipher.data()));
      if (cipher.empty() || !writeFile(directory / (std::string(seed.name) + "-encrypted"), cipher)) {
        std::fprintf(stderr, "cannot encrypt %s\n", seed.name);
        return 1;
      }
    }
  }
  // Evaluation stops at the first writer that fails, and that writer has already printed its
  // message. The discovery writer gets the root because its seed names carry their own target
  // directories.
  if (!writeTimelineQuerySeeds(root / "timeline_query") || !writeSapSeeds(root / "sap") || !writeDiscoverySeeds(root) ||
      !writeUdpStreamSeeds(root / "udp_stream")) {
    return 1;
  }
  return 0;
}

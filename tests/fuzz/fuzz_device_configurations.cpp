// Fetched device configurations: the text as a Corsano configuration, and
// split at its first NUL into a TrellisWare radio and voice-gateway pair.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shared/discovery/CorsanoParser.h"
#include "shared/discovery/TrelliswareParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<ConfigurationObjects::TalkgroupAsset> assets;
  CorsanoParser::parseToAssets(&assets, text.c_str());
  const size_t split = text.find('\0');
  const std::string radio = text.substr(0, split);
  const std::string gateway = split == std::string::npos ? std::string() : text.substr(split + 1);
  assets.clear();
  TrelliswareParser::parseToAssets(&assets, radio.c_str(), gateway.c_str());
  return 0;
}

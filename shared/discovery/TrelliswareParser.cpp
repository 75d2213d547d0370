/*
 * Combines two JSON documents into audio group assets: the radio document gives names and keys,
 * the gateway document addresses and ports. parseToAssets wraps parse, which checks both
 * documents, has readChannels collect the channels, fills in their endpoints with readEndpoint and
 * turns each channel that passes firstFailure into an asset through assetOf. A fault in a document
 * as a whole fails the call, while a fault in one channel costs only that channel.
 */
#include "shared/discovery/TrelliswareParser.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include <string>

#include "shared/crypto/Digests.h"
#include "shared/log/Logger.h"
#include "shared/runtime/Result.h"
#include "shared/utils/JsonDepth.h"

namespace {

constexpr char kTag[] = "TrelliswareParser";
// Compared exactly, case and spaces included; a radio that names another codec is refused as a
// whole.
constexpr char kVoiceCodec[] = "GSM-AMR 5.9";
constexpr char kSource[] = "org.halvex.corsano.trellisware";

// A channel while it is put together: name and key come from readChannels, the endpoints from
// readEndpoint, and the id is set last, after firstFailure has passed the channel. The endpoint
// defaults are values that firstFailure rejects, so a channel without gateway data drops out.
struct TrelliswareChannel_t {
  std::string id;
  std::string name;
  std::string comsecKey;
  bool ingressEnabled = false;
  std::string ingressAddress;
  int ingressPort = 0;
  bool egressEnabled = false;
  std::string egressAddress;
  int egressPort = 0;
};

// A refused document: the message is its line.
Result refused(const char* line) { return Result::failure(1, line); }

// One "ingress" or "egress" object; false at the first key missing or of the
// wrong type (what was read before it stays).
bool readEndpoint(const nlohmann::json& entry, const char* key, bool& enabled, std::string& address, int& port) {
  const auto endpoint = entry.find(key);
  if (endpoint == entry.end() || !endpoint->is_object()) {
    return false;
  }
  const auto enabledValue = endpoint->find("enabled");
  if (enabledValue == endpoint->end() || !enabledValue->is_boolean()) {
    return false;
  }
  enabled = enabledValue->get<bool>();
  const auto addressValue = endpoint->find("address");
  if (addressValue == endpoint->end() || !addressValue->is_string()) {
    return false;
  }
  address = addressValue->get<std::string>();
  const auto portValue = endpoint->find("port");
  // A number written with a fraction, such as 5000.0, is no integer for the JSON library and fails
  // here.
  if (portValue == endpoint->end() || !portValue->is_number_integer()) {
    return false;
  }
  const int64_t value = portValue->get<int64_t>();
  // Tested in 64 bits before the narrowing to int. Port 0 gets through and is turned down later by
  // firstFailure.
  if (value < 0 || value > 65535) {
    return false;
  }
  port = static_cast<int>(value);
  return true;
}

// The first failing check of the channel, or null when it is valid.
const char* firstFailure(const TrelliswareChannel_t& channel) {
  if (channel.name.empty()) {
    return "internalParse no channel name";
  }
  // Also catches a channel whose gateway entry was missing or read only in part, since its unread
  // fields still hold false, an empty text or 0.
  if (!channel.ingressEnabled || !channel.egressEnabled || channel.ingressAddress.empty() ||
      channel.egressAddress.empty() || channel.ingressPort < 1 || channel.egressPort < 1) {
    return "internalParse top-level checks for ingress and egress failed";
  }
  if (channel.ingressAddress != channel.egressAddress) {
    return "internalParse ingress and egress addresses do not match";
  }
  if (channel.ingressPort != channel.egressPort) {
    return "internalParse ingress and egress ports do not match";
  }
  return nullptr;
}

std::vector<TrelliswareChannel_t> readChannels(const nlohmann::json& list) {
  std::vector<TrelliswareChannel_t> channels;
  for (const nlohmann::json& element : list) {
    // Unusable elements are passed over without a log line. An empty name is accepted at this
    // stage and rejected by firstFailure.
    if (!element.is_object()) {
      continue;
    }
    const auto name = element.find("name");
    const auto key = element.find("comsec_key");
    if (name == element.end() || !name->is_string() || key == element.end() || !key->is_string()) {
      continue;
    }
    TrelliswareChannel_t channel;
    channel.name = name->get<std::string>();
    channel.comsecKey = key->get<std::string>();
    channels.push_back(std::move(channel));
  }
  return channels;
}

ConfigurationObjects::TalkgroupAsset assetOf(const TrelliswareChannel_t& channel) {
  ConfigurationObjects::TalkgroupAsset asset;
  asset.id = channel.id;
  ConfigurationObjects::Group& group = asset.group;
  group.clear();
  group.type = ConfigurationObjects::Group::gtAudio;
  group.id = channel.id;
  group.name = channel.name;
  group.source = kSource;
  // The directions are seen from the radio: what leaves it (egress) is received here, and what
  // enters it (ingress) is sent from here.
  group.rx.address = channel.egressAddress;
  group.rx.port = channel.egressPort;
  group.tx.address = channel.ingressAddress;
  group.tx.port = channel.ingressPort;
  // Corresponds to kVoiceCodec, the one codec that parse lets through.
  group.txAudio.encoder = ConfigurationObjects::TxAudio::ctAmrNb5900;
  group.txAudio.framingMs = 20;
  return asset;
}

// Throws for a text that is not JSON and for a required key that is missing
// or of the wrong type.
Result parse(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, const char* radioJson,
             const char* gatewayJson) {
  // Fetched texts, from any device on the segment: their nesting is bounded
  // before anything copies their values.
  if (!JsonDepth::withinText(radioJson) || !JsonDepth::withinText(gatewayJson)) {
    return refused("internalParse nesting too deep");
  }
  nlohmann::json radio = nlohmann::json::parse(radioJson != nullptr ? radioJson : "");
  // A radio document wrapped in an array stands for its first element. For an empty array at()
  // throws, which parseToAssets turns into a failure.
  if (radio.is_array()) {
    radio = radio.at(0);
  }
  const auto codec = radio.find("voice_codec");
  if (codec == radio.end() || !codec->is_string() || codec->get<std::string>() != kVoiceCodec) {
    return refused("internalParse Unsupported voice codec");
  }
  const nlohmann::json& channelList = radio.at("voice_channels");
  const nlohmann::json gateway = nlohmann::json::parse(gatewayJson != nullptr ? gatewayJson : "");
  if (!channelList.is_array() || !gateway.is_array() || channelList.empty() || gateway.empty()) {
    return refused("internalParse No channels or voice gateway elements found");
  }
  std::vector<TrelliswareChannel_t> channels = readChannels(channelList);
  if (channels.empty()) {
    return refused("internalParse No channels found");
  }
  // Pairs by position: channels[i] takes gateway[i]. Channels beyond the end of the gateway list
  // keep their defaults, and gateway entries beyond the channels are not looked at.
  for (size_t i = 0; i < channels.size() && i < gateway.size(); ++i) {
    TrelliswareChannel_t& channel = channels[i];
    const nlohmann::json& entry = gateway[i];
    if (entry.is_object() &&
        readEndpoint(entry, "ingress", channel.ingressEnabled, channel.ingressAddress, channel.ingressPort)) {
      // Read only when ingress was complete. The result can be dropped because firstFailure finds
      // the gaps.
      readEndpoint(entry, "egress", channel.egressEnabled, channel.egressAddress, channel.egressPort);
    }
  }
  for (TrelliswareChannel_t& channel : channels) {
    if (const char* failure = firstFailure(channel)) {
      g_logger->e(kTag, "%s", failure);
      continue;
    }
    // The id follows from name, key and addresses alone, so an unchanged channel gets the same id
    // from each fetch, and a change of port does not alter it.
    const std::string digested =
        channel.name + "|" + channel.comsecKey + "|" + channel.ingressAddress + "|" + channel.egressAddress;
    channel.id = Crypto::md5Digest(reinterpret_cast<const uint8_t*>(digested.data()), digested.size());
    assets.push_back(assetOf(channel));
  }
  return Result::ok();
}

}  // namespace

bool TrelliswareParser::parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>* assets,
                                      const char* radioJson, const char* gatewayJson) {
  if (assets == nullptr) {
    return false;
  }
  Result parsed;
  // The JSON library reports bad text, missing keys and wrong types by throwing; none of that may
  // leave this function.
  try {
    parsed = parse(*assets, radioJson, gatewayJson);
  } catch (...) {
    parsed = Result::failure(1, "");  // the parser's own exceptions carry no line of ours
  }
  if (parsed) {
    return true;
  }
  if (!parsed.message().empty()) {
    g_logger->e(kTag, "%s", parsed.message().c_str());
  }
  // Logged for each failure, also when parse refused the document without an exception and its own
  // line is already out.
  g_logger->e(kTag, "internalParse some kind of exception");
  // Drops the whole list, including assets the caller had put in before the call.
  assets->clear();
  return false;
}

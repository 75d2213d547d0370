/*
 * Parses a JSON text into assets in stages: empty text, nesting depth, syntax, then a non-empty
 * talkGroups array. Each stage that fails empties the caller's list, including entries it held
 * before the call. The device id is looked up once and copied into each asset.
 */
#include "shared/discovery/CorsanoParser.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "shared/log/Logger.h"
#include "shared/utils/JsonDepth.h"

namespace {

constexpr char kTag[] = "CorsanoParser";

// A missing or non-string id gives an empty string, not a failure, so the assets may carry no id.
std::string deviceIdOf(const nlohmann::json& root) {
  const auto thingInfo = root.find("thingInfo");
  if (thingInfo == root.end() || !thingInfo->is_object()) {
    return {};
  }
  const auto id = thingInfo->find("id");
  return id != thingInfo->end() && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace

bool CorsanoParser::parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>* assets, const char* json) {
  if (assets == nullptr) {
    return false;
  }
  try {
    if (json == nullptr || *json == '\0') {
      assets->clear();
      return false;
    }
    // A fetched text, from any device on the segment: its nesting is bounded
    // before anything copies its values.
    if (!JsonDepth::withinText(json)) {
      assets->clear();
      return false;
    }
    // The false turns off parse exceptions: bad syntax comes back as a discarded value, tested
    // next.
    nlohmann::json root = nlohmann::json::parse(json, nullptr, false);
    if (root.is_discarded() || !(root.is_null() || root.is_object())) {
      assets->clear();
      return false;
    }
    const auto talkGroups = root.is_object() ? root.find("talkGroups") : root.end();
    if (!root.is_object() || talkGroups == root.end() || !talkGroups->is_array() || talkGroups->empty()) {
      g_logger->e(kTag, "no talk group elements found");
      assets->clear();
      return false;
    }
    const std::string deviceId = deviceIdOf(root);
    for (const nlohmann::json& element : *talkGroups) {
      ConfigurationObjects::TalkgroupAsset asset;
      // Without this inner try, one bad element would reach the outer catch and empty the whole
      // list.
      try {
        ConfigurationObjects::from_json(element, asset.group);
      } catch (...) {
        continue;  // an element that is not a group document
      }
      asset.id = deviceId;
      assets->push_back(std::move(asset));
    }
    return true;
  } catch (...) {
    assets->clear();
    return false;
  }
}

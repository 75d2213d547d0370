/*
 * Reads and writes the presence document: a node's identity, its groups, location, connectivity
 * and power. The descriptor's writer calls the writers of its parts, and those for location,
 * connectivity and power give null when there is nothing to report, so their keys stay present.
 * Reading clears the descriptor first and then fills it key by key. Location has a reader of its
 * own, while connectivity and power are read by helpers local to this code.
 */
#include "shared/config/PresenceDescriptor.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void PresenceDescriptorGroupItem::clear() {
  groupId.clear();
  alias.clear();
  status = 0;
}

void PresenceDescriptorGroupItem::initForDocumenting() {
  groupId = "{123-456}";
  alias = "MYALIAS";
  status = 0;
}

void to_json(json& j, const PresenceDescriptorGroupItem& p) {
  j = json{{"groupId", p.groupId}, {"alias", p.alias}, {"status", p.status}};
}

void from_json(const json& j, PresenceDescriptorGroupItem& p) {
  p.clear();
  getOptional("groupId", p.groupId, j);
  getOptional("alias", p.alias, j);
  getOptional("status", p.status, j);
}

void Location::clear() {
  ts = 0;
  // NOT_SET marks a value as unknown. The writer compares with it exactly, which works because the
  // same constant is assigned here without any arithmetic.
  latitude = longitude = altitude = direction = speed = NOT_SET;
}

void Location::initForDocumenting() {
  ts = 123456;
  latitude = 123.456;
  longitude = 456.789;
  altitude = 123.0;
  direction = 1.0;
  speed = 1234.0;
}

void to_json(json& j, const Location& p) {
  // An unset location becomes null as a whole, even if ts holds a time.
  if (!p.isSet()) {
    j = nullptr;
    return;
  }
  j = json{{"latitude", p.latitude}, {"longitude", p.longitude}};
  if (p.ts != 0) j["ts"] = p.ts;
  if (p.altitude != Location::NOT_SET) j["altitude"] = p.altitude;
  if (p.direction != Location::NOT_SET) j["direction"] = p.direction;
  if (p.speed != Location::NOT_SET) j["speed"] = p.speed;
}

void from_json(const json& j, Location& p) {
  p.clear();
  getOptional("ts", p.ts, j, 0u);
  // Both coordinates are required, and a missing one throws. If only "longitude" is missing, ts
  // and latitude are already filled while longitude is still NOT_SET.
  getRequired("latitude", p.latitude, j);
  getRequired("longitude", p.longitude, j);
  getOptional("altitude", p.altitude, j, Location::NOT_SET);
  getOptional("direction", p.direction, j, Location::NOT_SET);
  getOptional("speed", p.speed, j, Location::NOT_SET);
}

void Connectivity::clear() { type = strength = rating = 0; }

void Connectivity::initForDocumenting() {
  type = 1;
  strength = 2;
  rating = 3;
}

void to_json(json& j, const Connectivity& p) {
  // The type alone decides: type 0 with strength 5 is written as null and the strength is dropped.
  if (p.type == 0) {
    j = nullptr;
    return;
  }
  j = json{{"type", p.type}, {"strength", p.strength}, {"rating", p.rating}};
}

void Power::clear() { source = state = level = 0; }

void to_json(json& j, const Power& p) {
  // One 0 among the three is enough for null: source 1, state 2, level 0 writes no object.
  if (p.source == 0 || p.state == 0 || p.level == 0) {
    j = nullptr;
    return;
  }
  j = json{{"source", p.source}, {"state", p.state}, {"level", p.level}};
}

void PresenceDescriptor::clear() { resetToDefaults(*this); }

bool PresenceDescriptor::deserialize(const char* text) { return deserializeDocument(*this, text); }

std::string PresenceDescriptor::serialize(int indent) const { return serializeDocument(*this, indent); }

void PresenceDescriptor::initForDocumenting() {
  // Clearing first keeps the sample at exactly one group item, however often this is called.
  // Identity and power get no sample values.
  clear();
  self = true;
  ts = 123;
  nextUpdate = 0;
  comment = "This is a comment";
  disposition = 123;
  PresenceDescriptorGroupItem item;
  item.initForDocumenting();
  groupAliases.push_back(std::move(item));
  location.initForDocumenting();
  custom = "{}";
  announceOnReceive = true;
  connectivity.initForDocumenting();
}

void to_json(json& j, const PresenceDescriptor& p) {
  j = json{{"ts", p.ts},
           {"nextUpdate", p.nextUpdate},
           {"identity", p.identity},
           {"comment", p.comment},
           {"disposition", p.disposition},
           {"groupAliases", p.groupAliases},
           {"location", p.location},
           {"custom", p.custom},
           {"announceOnReceive", p.announceOnReceive},
           {"connectivity", p.connectivity},
           {"power", p.power}};
  // Written only when true; a reader finds no key for false and stays at the cleared value.
  if (p.self) j["self"] = true;
}

// Connectivity and power are read only inside the descriptor, and only when
// their key is present.
static void readConnectivity(const json& j, Connectivity& p) {
  p.clear();
  getOptional("type", p.type, j, 0);
  getOptional("strength", p.strength, j, 0);
  getOptional("rating", p.rating, j, 0);
}

static void readPower(const json& j, Power& p) {
  p.clear();
  getOptional("source", p.source, j, 0);
  getOptional("state", p.state, j, 0);
  getOptional("level", p.level, j, 0);
}

void from_json(const json& j, PresenceDescriptor& p) {
  p.clear();
  getOptional("self", p.self, j);
  getOptional("ts", p.ts, j);
  getOptional("nextUpdate", p.nextUpdate, j);
  getOptional("identity", p.identity, j);
  getOptional("comment", p.comment, j);
  getOptional("disposition", p.disposition, j);
  getOptional("groupAliases", p.groupAliases, j);
  getOptional("location", p.location, j);
  getOptional("custom", p.custom, j);
  getOptional("announceOnReceive", p.announceOnReceive, j);
  // The helper resets its part before reading, so an object with only "type" gives strength and
  // rating 0. Without the key, the helper is not called and the cleared values stand.
  if (const json* connectivity = findKey("connectivity", j)) readConnectivity(*connectivity, p.connectivity);
  if (const json* power = findKey("power", j)) readPower(*power, p.power);
}

}  // namespace ConfigurationObjects

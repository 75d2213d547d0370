// Makes the engine's groups from their documents, in two steps around the
// caller's own question (whether the id is taken): reading the document
// (its checks in order, each refusal a status of GroupCreationDetail and,
// where it has one, its line; the policy's defaults taken), then the group:
// wired to the engine and numbered, its encoder resolved, configured, and
// its relay links attached by the owner.
//
// Threads: "engineMainQ" only.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/EventDetails.h"
#include "shared/config/Group.h"

class Group;
class IGroupEngine;
class IGroupServiceOwner;

class GroupBuilder {
 public:
  // The tag of the lines, the engine's.
  static constexpr const char* kLogTag = "Engine";

  // Both outlive the builder.
  GroupBuilder(IGroupEngine& engine, IGroupServiceOwner& owner) : m_engine(engine), m_owner(owner) {}
  GroupBuilder(const GroupBuilder&) = delete;
  GroupBuilder& operator=(const GroupBuilder&) = delete;

  // False with detail.status for an empty or unreadable document, an id
  // holding a NUL, or both kinds of relay list; else the document with the
  // policy's defaults, and detail.id set.
  bool readDocument(const std::string& text, ConfigurationObjects::Group& document,
                    ConfigurationObjects::GroupCreationDetail& detail) const;
  // The configured group with its relay links, holding the one reference
  // that goes to the caller; null with detail.status (and its line) when the
  // encoder or the configuration fails. Each call takes the next number.
  Group* build(ConfigurationObjects::Group& document, ConfigurationObjects::GroupCreationDetail& detail);
  // The next group is number 1.
  void resetSequence() { m_sequence = 0; }

 private:
  bool resolveEncoderKey(ConfigurationObjects::Group& document,
                         ConfigurationObjects::GroupCreationDetail& detail) const;

  IGroupEngine& m_engine;
  IGroupServiceOwner& m_owner;
  uint64_t m_sequence = 0;
};

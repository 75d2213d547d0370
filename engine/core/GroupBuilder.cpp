/*
 * Fills a parsed document in place, then makes a group from it, reporting each refusal through
 * detail.status and a false or null return. readDocument has to succeed first, because build takes
 * the document's id and type as they stand. build changes the document further, setting the
 * interface name and the encoder key before Group::configure is given it.
 */
#include "engine/core/GroupBuilder.h"

#include "engine/core/IGroupServiceOwner.h"
#include "engine/groups/Group.h"
#include "engine/groups/IGroupEngine.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "shared/log/Logger.h"

using ConfigurationObjects::GroupCreationDetail;

bool GroupBuilder::readDocument(const std::string& text, ConfigurationObjects::Group& document,
                                GroupCreationDetail& detail) const {
  if (text.empty()) {
    detail.status = GroupCreationDetail::csEmptyConfiguration;
    return false;
  }
  if (!document.deserialize(text.c_str())) {
    detail.status = GroupCreationDetail::csInvalidConfiguration;
    return false;
  }
  // Every callback names a group by its id as C text: one cut short at a NUL
  // could never be joined or deleted again.
  if (document.id.find('\0') != std::string::npos) {
    g_logger->e(kLogTag, "createGroup/a group id may not hold a NUL character");
    detail.status = GroupCreationDetail::csInvalidConfiguration;
    return false;
  }
  const ConfigurationObjects::EnginePolicy& policy = m_engine.getPolicy();
  // The flag is tested, not the value, so a profile the document did name is kept whatever it is.
  if (!document.rtpProfileWasRead) {
    document.rtpProfile = policy.networking.rtpProfile;
  }
  // Set between the checks: a refusal for conflicting relays carries the id, the earlier refusals
  // leave detail.id alone.
  detail.id = document.id;
  if (!document.nexposts.empty() && !document.nexpostCluster.nexposts.empty()) {
    detail.status = GroupCreationDetail::csConflictingRelays;
    return false;
  }
  // A hang time of 0 or -5 takes the policy's value; 1 is the smallest a document can ask for.
  if (document.stickyTidHangSecs < 1) {
    document.stickyTidHangSecs = policy.internals.stickyTidHangSecs;
  }
  return true;
}

// A refused group is destroyed here, before anything else can have seen it.
Group* GroupBuilder::build(ConfigurationObjects::Group& document, GroupCreationDetail& detail) {
  // The handle releases the group on each early return; only detach at the end lets the reference
  // out to the caller.
  ReferenceHandle<Group> group(new Group());
  group->setEngine(&m_engine);
  group->setTaskExecutor(m_engine.getTaskExecutor());
  group->setId(document.id);
  // A refused group uses up its number: if number 5 fails to configure, the next group is 6.
  group->setSequenceNumber(++m_sequence);
  if (document.interfaceName.empty()) {
    document.interfaceName = m_engine.getPolicy().networking.defaultNic;
  }
  if (document.type == ConfigurationObjects::Group::gtAudio && !resolveEncoderKey(document, detail)) {
    return nullptr;
  }
  // configure reports into a local, so success leaves detail.status untouched.
  GroupCreationDetail::CreationStatus_t status = GroupCreationDetail::csUndefined;
  if (!group->configure(&document, &status)) {
    g_logger->e(kLogTag, "createGroup/failed configuration");
    detail.status = status;
    return nullptr;
  }
  m_owner.attachRelayLinks(*group, document);
  return group.detach();
}

bool GroupBuilder::resolveEncoderKey(ConfigurationObjects::Group& document, GroupCreationDetail& detail) const {
  RtpPayloadManager* const payloads = m_engine.getRtpPayloadManager();
  ConfigurationObjects::TxAudio& tx = document.txAudio;
  // Platform support matters only to a group that transmits; the key below is required even when
  // tx is disabled.
  if (tx.enabled && (payloads == nullptr || !payloads->isSupportedEncoder(tx.encoder))) {
    g_logger->e(kLogTag, "encoder %d is not supported on this platform", static_cast<int>(tx.encoder));
    detail.status = GroupCreationDetail::csUnsupportedEncoder;
    return false;
  }
  // Zero means no key. It stays zero without a payload manager, or for ctNone with an empty name,
  // and the group is then refused; ctNone with a name is still looked up.
  tx.encoderKey = 0;
  if ((tx.encoder != ConfigurationObjects::TxAudio::ctNone || !tx.encoderName.empty()) && payloads) {
    tx.encoderKey = payloads->determineKey(tx.encoder, tx.encoderName.c_str());
  }
  if (tx.encoderKey == 0) {
    g_logger->e(kLogTag, "unsupported audio encoder %d/%s", static_cast<int>(tx.encoder), tx.encoderName.c_str());
    detail.status = GroupCreationDetail::csUnsupportedEncoder;
    return false;
  }
  return true;
}

/*
 * Keeps a list of owned pointers under one mutex; whatever is still attached when the owner dies
 * is deleted with it.
 */
#include "shared/memory/Attachments.h"

#include <algorithm>

Attacher::~Attacher() {
  std::lock_guard<std::mutex> guard(m_lock);
  deleteAllLocked();
}

void Attacher::addAttachment(Attachment* attachment) {
  std::lock_guard<std::mutex> guard(m_lock);
  // A pointer stored twice would be deleted twice.
  if (std::find(m_attachments.begin(), m_attachments.end(), attachment) == m_attachments.end()) {
    m_attachments.push_back(attachment);
  }
}

void Attacher::removeAttachment(Attachment* attachment) {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = std::find(m_attachments.begin(), m_attachments.end(), attachment);
  if (found != m_attachments.end()) {
    // Runs the attachment's destructor with m_lock held: it must not call this object's locking
    // methods, since std::mutex is not recursive.
    delete *found;
    m_attachments.erase(found);
  }
}

void Attacher::removeAllAttachments() {
  std::lock_guard<std::mutex> guard(m_lock);
  deleteAllLocked();
}

void Attacher::deleteAllLocked() {
  for (Attachment* attachment : m_attachments) {
    delete attachment;
  }
  m_attachments.clear();
}

// Lets an object carry owned, polymorphic companions that live and die with
// it, without the object knowing their types.
#pragma once

#include <mutex>
#include <vector>

class Attacher {
 public:
  class Attachment {
   public:
    virtual ~Attachment() = default;
  };

  Attacher() = default;
  Attacher(const Attacher&) = delete;
  Attacher& operator=(const Attacher&) = delete;
  virtual ~Attacher();

  // Takes ownership; a pointer already attached is not added twice.
  virtual void addAttachment(Attachment* attachment);
  // Deletes the attachment and drops it, keeping the order of the others. A
  // stranger is left alone.
  virtual void removeAttachment(Attachment* attachment);
  virtual void removeAllAttachments();
  // Unlocked: for the owner's thread while no other thread changes the list.
  virtual std::vector<Attachment*>& getAttachments() { return m_attachments; }

 private:
  void deleteAllLocked();

  std::mutex m_lock;
  std::vector<Attachment*> m_attachments;  // insertion order, no duplicates
};

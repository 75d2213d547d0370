/*
 * Checks how an Attacher owns heap-allocated attachments: it deletes them when they are removed,
 * when all are removed and when it is destroyed itself. Each NamedAttachment writes its name to a
 * vector that the test owns, so the vector shows which objects were deleted and in what order. The
 * vector must outlive the attacher, whose destruction still writes to it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/memory/Attachments.h"

namespace {

// Records its name in a shared log when deleted.
class NamedAttachment : public Attacher::Attachment {
 public:
  NamedAttachment(std::vector<std::string>* deleted, std::string name) : m_deleted(deleted), m_name(std::move(name)) {}
  ~NamedAttachment() override { m_deleted->push_back(m_name); }

 private:
  std::vector<std::string>* m_deleted;
  std::string m_name;
};

TEST(Attacher, OwnsEachAttachmentOnceAndDeletesOnDestruction) {
  std::vector<std::string> deleted;
  {
    Attacher attacher;
    auto* a = new NamedAttachment(&deleted, "a");
    attacher.addAttachment(a);
    // Adding the same pointer again must not add an entry: the size would be 3 instead of 2, and
    // destruction would delete the object twice.
    attacher.addAttachment(a);
    attacher.addAttachment(new NamedAttachment(&deleted, "b"));
    EXPECT_EQ(attacher.getAttachments().size(), 2u);
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"a", "b"}));
}

TEST(Attacher, RemoveDeletesOnlyMembersAndKeepsOrder) {
  std::vector<std::string> deleted;
  Attacher attacher;
  auto* a = new NamedAttachment(&deleted, "a");
  auto* b = new NamedAttachment(&deleted, "b");
  auto* c = new NamedAttachment(&deleted, "c");
  attacher.addAttachment(a);
  attacher.addAttachment(b);
  attacher.addAttachment(c);

  // Lives on the stack, so removing a non-member must never delete it.
  NamedAttachment stranger(&deleted, "stranger");
  attacher.removeAttachment(&stranger);
  EXPECT_TRUE(deleted.empty());

  attacher.removeAttachment(b);
  EXPECT_EQ(deleted, (std::vector<std::string>{"b"}));
  EXPECT_EQ(attacher.getAttachments(), (std::vector<Attacher::Attachment*>{a, c}));

  attacher.addAttachment(nullptr);
  attacher.removeAttachment(nullptr);
  EXPECT_EQ(attacher.getAttachments().size(), 2u);

  attacher.removeAllAttachments();
  EXPECT_TRUE(attacher.getAttachments().empty());
  EXPECT_EQ(deleted, (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace

/*
 * Sends a released object to its pool, or deletes it when none is set.
 */
#include "shared/memory/IPooledPacket.h"

void IPooledObject::release() {
  if (m_pool != nullptr) {
    m_pool->releasePooledObject(this);
  } else {
    delete this;
  }
}

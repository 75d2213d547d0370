/*
 * Copies a codec module's entry points from a raw exchange buffer into typed function pointers,
 * all or none: the buffer is measured once against the full table, then each entry is copied from
 * its own offset.
 */
#include "shared/runtime/ExternalCodecModuleTable.h"

#include <cstring>

namespace {

template <class Function>
void readEntry(const unsigned char* exchange, size_t offset, Function& entry) {
  // Stops the build where pointers have another width, since the copy below takes its length from
  // the pointer type.
  static_assert(sizeof(Function) == 8, "entries are 8-byte addresses");
  std::memcpy(&entry, exchange + offset, sizeof(entry));
}

}  // namespace

ExternalCodecModuleTable ExternalCodecModuleTable::read(const unsigned char* exchange, size_t size) {
  ExternalCodecModuleTable table;
  // The defaults are null, so a caller can recognise a rejected buffer by its empty entries.
  if (exchange == nullptr || size < HALVEX_LM_TABLE_SIZE) {
    return table;
  }
  readEntry(exchange, HALVEX_LM_OFFSET_INITIALIZE, table.initialize);
  readEntry(exchange, HALVEX_LM_OFFSET_DEINITIALIZE, table.deinitialize);
  readEntry(exchange, HALVEX_LM_OFFSET_GET_DESCRIPTOR, table.getDescriptor);
  readEntry(exchange, HALVEX_LM_OFFSET_CREATE, table.create);
  readEntry(exchange, HALVEX_LM_OFFSET_DESTROY, table.destroy);
  readEntry(exchange, HALVEX_LM_OFFSET_START, table.start);
  readEntry(exchange, HALVEX_LM_OFFSET_RESET, table.reset);
  readEntry(exchange, HALVEX_LM_OFFSET_SET_FRAMING_MS, table.setFramingMs);
  readEntry(exchange, HALVEX_LM_OFFSET_FEED, table.feed);
  readEntry(exchange, HALVEX_LM_OFFSET_EXTRACT, table.extract);
  readEntry(exchange, HALVEX_LM_OFFSET_DECODE, table.decode);
  return table;
}

// The function table an external codec module writes into its exchange
// buffer, read once into native, aligned function pointers. The module's
// layout (halvex/HalvexCodecModule.h) is packed, so each 8-byte address sits
// at 4 + 8n and is copied out with memcpy, never read through a cast.
#pragma once

#include <cstddef>

#include "halvex/HalvexCodecModule.h"

struct ExternalCodecModuleTable {
  HalvexLM_Initialize_t initialize = nullptr;
  HalvexLM_Deinitialize_t deinitialize = nullptr;
  HalvexLM_GetDescriptor_t getDescriptor = nullptr;
  HalvexLM_Create_t create = nullptr;
  HalvexLM_Destroy_t destroy = nullptr;
  HalvexLM_Start_t start = nullptr;
  HalvexLM_Reset_t reset = nullptr;
  HalvexLM_SetFramingMs_t setFramingMs = nullptr;
  HalvexLM_Feed_t feed = nullptr;
  HalvexLM_Extract_t extract = nullptr;
  HalvexLM_Decode_t decode = nullptr;

  // The entries from the exchange buffer; every entry null when the buffer
  // is shorter than the table.
  static ExternalCodecModuleTable read(const unsigned char* exchange, size_t size);
};

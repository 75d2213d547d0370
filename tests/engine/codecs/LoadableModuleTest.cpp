/*
 * Checks how LoadableModule opens a shared library, calls its entry and gets back the buffer from
 * which the table of function addresses is read, and how a module's log calls reach the engine
 * logger. The loading tests use small libraries built in several variants and then ask the dynamic
 * loader whether the file is still mapped. A failed load returns false and explains itself in a
 * fatal log line, so the fixture captures the log. The table test needs no library: it writes
 * made-up addresses into a buffer and compares what is read back.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

#include "support/CapturingLogger.h"
#include "engine/codecs/LoadableModule.h"

namespace {

// Builds the path of a variant below the test binary directory. Without the environment variable
// the current directory is used; the check is needed because a std::string must not be made from a
// null pointer.
std::string modulePath(const char* variant) {
  const char* const binaryDir = std::getenv("HALVEX_TEST_BINARY_DIR");
  return std::string(binaryDir ? binaryDir : ".") + "/test-modules/libhalvex_test_module_" + variant + ".so";
}

// True while the library is mapped into the process.
bool isMapped(const std::string& path) {
  // RTLD_NOLOAD gives a handle only if the library is already there, so the question does not load
  // it. The handle counts as a reference of its own, and without the dlclose below the library
  // would stay mapped and spoil later checks.
  void* const handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) {
    return false;
  }
  dlclose(handle);
  return true;
}

class LoadableModuleTest : public ::testing::Test {
 protected:
  CapturingLogger logger;
  ScopedLogger installed{&logger};
};

TEST_F(LoadableModuleTest, EveryFailureIsFatalLoggedAndLeavesTheModuleUnloaded) {
  struct Case {
    const char* name;
    std::string path;
    std::string fatalText;
  };
  // The expected texts stop at "errno=", because the number after it can vary. The three cases
  // fail one step later each: at opening, at looking up the entry, and in the entry itself.
  const Case cases[] = {
      {"missing file", "/nonexistent/libnothing.so", "dlopen('/nonexistent/libnothing.so') failed, errno="},
      {"no entry symbol", modulePath("noentry"), "cannot load symbol 'HalvexLM_XVT', errno="},
      {"entry returns 1", modulePath("fails"), "HalvexLM_XVT() failed in '" + modulePath("fails") + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a fatal line from an earlier case could satisfy a later one.
    logger.clear();
    LoadableModule module;
    module.settings.file = c.path;
    EXPECT_FALSE(module.load());
    EXPECT_FALSE(module.isLoaded());
    // Unloading a module that never loaded does nothing and returns 0, so a caller need not keep
    // track.
    EXPECT_EQ(module.unload(), 0);
    EXPECT_TRUE(logger.contains(ILogger::fatal, c.fatalText));
    // In the second and third cases the library had been opened before the failure, so load has to
    // close it again itself.
    EXPECT_FALSE(isMapped(c.path)) << "closed again";
  }
}

TEST_F(LoadableModuleTest, EntryGetsTheHostBlockAndA513ByteBuffer) {
  LoadableModule module;
  module.settings.name = "test";
  module.settings.file = modulePath("ok");
  ASSERT_TRUE(module.load());
  EXPECT_TRUE(isMapped(module.settings.file));
  ASSERT_NE(module.exchange.data, nullptr);
  EXPECT_EQ(module.exchange.capacity, 513u);
  EXPECT_EQ(module.exchange.count, 0u);

  // The module copied the 12-byte block and the capacity it was handed.
  const unsigned char* const block = module.exchange.data;
  const unsigned char length[4] = {0x0C, 0x00, 0x00, 0x00};
  EXPECT_EQ(0, std::memcmp(block, length, 4));
  void (*expectedLogger)(int, const char*, const char*, ...) = &evt_Logger;
  EXPECT_EQ(0, std::memcmp(block + 4, &expectedLogger, 8));
  size_t capacity = 0;
  std::memcpy(&capacity, block + 12, sizeof(capacity));
  EXPECT_EQ(capacity, 513u);

  EXPECT_TRUE(logger.contains(ILogger::debug, "entry called with 513 bytes"));
  EXPECT_EQ(module.unload(), 0);
  EXPECT_FALSE(module.isLoaded());
}

TEST_F(LoadableModuleTest, ModuleLevelsMapOntoTheEngineLogger) {
  struct Case {
    int moduleLevel;
    ILogger::Level engineLevel;
  };
  // The numbers do not follow a scale: 1 is error, 3 is info, and both 2 and 4 are debug. Any
  // value outside 1 to 4, here 0 and 9, becomes an error, so that an unknown level is not filtered
  // out.
  const Case cases[] = {{1, ILogger::error}, {2, ILogger::debug}, {3, ILogger::info},
                        {4, ILogger::debug}, {0, ILogger::error}, {9, ILogger::error}};
  for (const Case& c : cases) {
    logger.clear();
    evt_Logger(c.moduleLevel, "Mod", "value %d", c.moduleLevel);
    const auto lines = logger.lines();
    ASSERT_EQ(lines.size(), 1u) << c.moduleLevel;
    EXPECT_EQ(lines[0].level, c.engineLevel);
    EXPECT_EQ(lines[0].tag, "Mod");
    EXPECT_EQ(lines[0].message, "value " + std::to_string(c.moduleLevel));
  }

  logger.clear();
  logger.setMaxLevel(ILogger::info);
  evt_Logger(2, "Mod", "chatter");
  EXPECT_TRUE(logger.lines().empty()) << "level 2 is debug, hidden below level 4";

  logger.setMaxLevel(ILogger::debug);
  // The text must be longer than the buffer for the cut to show. 32767 characters are 32768 less
  // the terminating null.
  const std::string longText(40000, 'x');
  evt_Logger(3, "Mod", "%s", longText.c_str());
  ASSERT_EQ(logger.lines().size(), 1u);
  EXPECT_EQ(logger.lines()[0].message.size(), 32767u) << "cut to the shared buffer";
}

// The packed layout puts every address 4 bytes off its alignment; each is
// copied out whole, and a buffer too short for the table gives no entries.
TEST(ExternalCodecModuleTable, ReadsEachEntryAtItsOffsetAndNothingFromAShortBuffer) {
  unsigned char exchange[LoadableModule::kExchangeBufferSize];
  // The filler makes a read at a wrong offset visible, because it would bring 0xA5 bytes into the
  // address.
  std::memset(exchange, 0xA5, sizeof(exchange));
  const size_t offsets[] = {HALVEX_LM_OFFSET_INITIALIZE, HALVEX_LM_OFFSET_DEINITIALIZE, HALVEX_LM_OFFSET_GET_DESCRIPTOR,
                            HALVEX_LM_OFFSET_CREATE,     HALVEX_LM_OFFSET_DESTROY,      HALVEX_LM_OFFSET_START,
                            HALVEX_LM_OFFSET_RESET,      HALVEX_LM_OFFSET_SET_FRAMING_MS, HALVEX_LM_OFFSET_FEED,
                            HALVEX_LM_OFFSET_EXTRACT,    HALVEX_LM_OFFSET_DECODE};
  for (size_t i = 0; i < std::size(offsets); ++i) {
    // Each entry gets its own value, 0x1111000000010101 for the first and 0x1111000000020202 for
    // the second, so swapped entries are noticed. The addresses point to no code and are only
    // compared, not called.
    const uint64_t address = 0x1111000000000000ull + (i + 1) * 0x10101ull;
    std::memcpy(exchange + offsets[i], &address, sizeof(address));
  }
  const ExternalCodecModuleTable table = ExternalCodecModuleTable::read(exchange, sizeof(exchange));
  // The order has to match that of the offsets above, since the check pairs the two arrays by
  // index.
  const void* const read[] = {reinterpret_cast<const void*>(table.initialize),
                              reinterpret_cast<const void*>(table.deinitialize),
                              reinterpret_cast<const void*>(table.getDescriptor),
                              reinterpret_cast<const void*>(table.create),
                              reinterpret_cast<const void*>(table.destroy),
                              reinterpret_cast<const void*>(table.start),
                              reinterpret_cast<const void*>(table.reset),
                              reinterpret_cast<const void*>(table.setFramingMs),
                              reinterpret_cast<const void*>(table.feed),
                              reinterpret_cast<const void*>(table.extract),
                              reinterpret_cast<const void*>(table.decode)};
  for (size_t i = 0; i < std::size(read); ++i) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(read[i]), 0x1111000000000000ull + (i + 1) * 0x10101ull) << offsets[i];
  }
  // One byte is missing at the end, yet initialize, whose bytes are all there, must be null too. A
  // table is read whole or not at all, so a caller never meets a half-filled one.
  const ExternalCodecModuleTable shortTable = ExternalCodecModuleTable::read(exchange, HALVEX_LM_TABLE_SIZE - 1);
  EXPECT_EQ(shortTable.decode, nullptr);
  EXPECT_EQ(shortTable.initialize, nullptr);
}

TEST_F(LoadableModuleTest, RefusesAModuleFileThatAnyoneCouldReplace) {
  // The process id in the name keeps test runs at the same time from using each other's directory.
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("halvex-module-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const std::filesystem::path copy = directory / "libwritable.so";
  std::filesystem::copy_file(modulePath("ok"), copy, std::filesystem::copy_options::overwrite_existing);
  // The mode is set explicitly, because the permissions of the copy would otherwise depend on
  // those of the source file. The same library loads in the test above, so its content is not the
  // reason for the refusal.
  ASSERT_EQ(::chmod(copy.c_str(), 0777), 0);

  LoadableModule module;
  module.settings.file = copy.string();
  EXPECT_FALSE(module.load());
  EXPECT_TRUE(logger.contains(ILogger::fatal, "refusing module"));
  EXPECT_FALSE(isMapped(copy.string()));
  std::filesystem::remove_all(directory);
}

}  // namespace

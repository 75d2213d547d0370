/*
 * Tests the file, path, environment and process helpers of Utils against the real operating
 * system. Tests that need files work in the fixture's own directory, while the others use
 * environment variables, child processes or special files. The environment, the current directory
 * and the installed logger belong to the whole process, so tests change them for a limited scope.
 * Many cases pin what a helper returns on failure: mostly an empty string, zero or false,
 * sometimes with a text that gives the reason.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "shared/Utils.h"
#include "support/CapturingLogger.h"
#include "support/HostileFiles.h"
#include "support/ScopedEnv.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart and the test name keeps the tests of one run apart.
  // The path can still exist from an earlier process with the same id, so it is removed before it
  // is created.
  void SetUp() override {
    root = fs::temp_directory_path() / ("halvex-files-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed cleanup cannot turn a passed
    // test into a failed one.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  static void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path root;
};

TEST(Files, TempDirectoryComesFromTheFirstSetVariable) {
  struct Case {
    const char* tmp;
    const char* temp;
    const char* tmpdir;
    const char* profile;
    const char* expected;
  };
  // The columns are in order of precedence, and an empty value counts as not set. In the first row
  // TMP is unset and TEMP is empty, so TMPDIR wins and its trailing slash is dropped. With nothing
  // usable the result is /tmp.
  const Case cases[] = {
      {nullptr, "", "/x/", nullptr, "/x"},
      {"/a", "/b", "/c", "/d", "/a"},
      {nullptr, nullptr, nullptr, "C:\\Users\\me\\", "C:\\Users\\me"},
      {nullptr, nullptr, nullptr, nullptr, "/tmp"},
      {"", "", "", "", "/tmp"},
  };
  for (const Case& c : cases) {
    ScopedEnv a("TMP", c.tmp), b("TEMP", c.temp), d("TMPDIR", c.tmpdir), e("USERPROFILE", c.profile);
    EXPECT_EQ(Utils::getTempDirectory(), c.expected);
  }
}

TEST(Files, PlaceholdersExpandAndAlwaysEnd) {
  ScopedEnv a("HX_A", "1");
  // The value holds a placeholder itself, so its result is only right if replaced text is scanned
  // again: first <$@{HX_A}>, then <1>.
  ScopedEnv nested("HX_NESTED", "<$@{HX_A}>");
  ScopedEnv self("HX_SELF", "x$@{HX_SELF}");
  // Each round doubles the number of placeholders, so a limit on rounds alone would still let the
  // text grow very large. This one tests the limit on length.
  ScopedEnv doubling("HX_TWICE", "$@{HX_TWICE}$@{HX_TWICE}");
  ScopedEnv unset("HX_UNSET", nullptr);
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"a$@{HX_A}b", "a1b"},
      {"$@{HX_A}/data/$@{HX_A}", "1/data/1"},
      {"open $@{HX_A", "open $@{HX_A"},  // unclosed: unchanged
      {"[$@{HX_UNSET}]", "[]"},
      {"$@{HX_NESTED}", "<1>"},
      {"no placeholder", "no placeholder"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utils::replaceEnvPlaceHolders(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(Utils::replaceEnvPlaceHolders(nullptr), "");
  // Values that hold their own placeholder end after a few rounds, bounded.
  const std::string selfExpanded = Utils::replaceEnvPlaceHolders("$@{HX_SELF}");
  // Each replacement puts one more x in front, so three of them show at least three replacements.
  // The exact number of rounds is deliberately left open.
  EXPECT_EQ(selfExpanded.rfind("xxx", 0), 0u);
  EXPECT_LE(Utils::replaceEnvPlaceHolders("$@{HX_TWICE}").size(), Utils::kMaxExpandedLength);
}

TEST_F(FilesTest, MakePathCreatesEveryLevelAndIsIdempotent) {
  // Backslashes must work as separators here too. Otherwise one directory with backslashes in its
  // name would appear instead of three levels.
  const std::string path = root.string() + "\\a\\b\\c";
  EXPECT_TRUE(Utils::makePath(path.c_str(), 0755));
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  EXPECT_TRUE(Utils::makePath(path.c_str(), 0755));
  writeFile(root / "file", "x");
  // A regular file stands where a parent directory is needed, so the path cannot be created.
  EXPECT_FALSE(Utils::makePath((root / "file" / "below").c_str(), 0755));
}

TEST_F(FilesTest, EnsureDirectoryFallsBackAndExpandsVariables) {
  CapturingLogger logger;
  ScopedLogger scope(&logger);
  ScopedEnv tmp("TMP", (root / "tmp").c_str());
  fs::create_directories(root / "tmp");
  writeFile(root / "plain", "not a directory");

  // The path is both input and output. It names a regular file here, so the helper logs that and
  // replaces the path with the temp directory plus the suffix, which is why TMP is pointed into
  // the test directory first.
  std::string path = (root / "plain").string();
  Utils::ensureDirectoryIsAvailable(path, "/sub");
  EXPECT_EQ(path, (root / "tmp").string() + "/sub");
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(logger.contains(ILogger::fatal, "directory '" + (root / "plain").string() + "' is not a directory"));

  ScopedEnv store("HX_STORE", (root / "store").c_str());
  // This helper expands the short form $NAME, unlike the $@{NAME} form tested above. The store
  // directory does not exist yet, so both it and the level below must be created.
  path = "$HX_STORE";
  EXPECT_TRUE(Utils::ensureDirectoryIsAvailable(path, "/lines"));
  EXPECT_EQ(path, (root / "store").string() + "/lines");
  EXPECT_TRUE(fs::is_directory(path));

  // An empty path goes to the temp directory as well, but counts as success.
  path.clear();
  EXPECT_TRUE(Utils::ensureDirectoryIsAvailable(path, "/empty"));
  EXPECT_EQ(path, (root / "tmp").string() + "/empty");

  // An unset variable keeps its text: a directory of that name, relative.
  ScopedEnv unset("HX_NOT_SET", nullptr);
  const fs::path previous = fs::current_path();
  // The name is relative, so the current directory decides where it is created. Moving to the test
  // directory lets TearDown remove it, and moving back matters because later tests share the
  // current directory.
  fs::current_path(root);
  path = "$HX_NOT_SET";
  EXPECT_TRUE(Utils::ensureDirectoryIsAvailable(path, "/x"));
  EXPECT_TRUE(fs::is_directory(root / "$HX_NOT_SET"));
  fs::current_path(previous);
}

TEST_F(FilesTest, RecursiveDeleteCountsWhatItRemovedAndNeverFollowsLinks) {
  const fs::path tree = root / "tree";
  fs::create_directories(tree / "sub");
  writeFile(tree / "one", "1");
  writeFile(tree / "two", "2");
  writeFile(tree / "sub" / "three", "3");
  // Three files, the directory sub and the tree itself make five.
  EXPECT_EQ(Utils::recursiveDelete(tree.c_str()), 5);
  EXPECT_FALSE(fs::exists(tree));

  // The link leads out of the tree to a directory with content. Only the link may go, since
  // following it would delete files that the caller never named.
  const fs::path outside = root / "outside";
  fs::create_directories(outside / "keep");
  writeFile(outside / "precious", "p");
  fs::create_directories(tree);
  fs::create_directory_symlink(outside, tree / "link");
  EXPECT_EQ(Utils::recursiveDelete(tree.c_str()), 2);  // the link and the tree
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(fs::is_directory(outside / "keep"));

  // A path that is not a directory is not removed, and says so.
  EXPECT_EQ(Utils::recursiveDelete((outside / "precious").c_str()), 0);
  EXPECT_TRUE(fs::exists(outside / "precious"));
}

TEST_F(FilesTest, ListingsFilterByKindAndExtension) {
  writeFile(root / "a.wav", "");
  writeFile(root / "b.WAV", "");
  writeFile(root / "c.json", "");
  writeFile(root / "noext", "");
  fs::create_directories(root / "dir.wav");
  // The list of extensions ends with a null pointer and holds them without the dot. The match is
  // case-sensitive, so b.WAV is left out, and dir.wav is left out because it is a directory.
  const char* wav[] = {"wav", nullptr};
  EXPECT_EQ(Utils::getDirectoryFiles(root.c_str(), wav), std::vector<std::string>{"a.wav"});
  std::vector<std::string> all = Utils::getDirectoryFiles((root.string() + "/").c_str(), nullptr);
  // The order of directory entries depends on the file system, so the names are compared as sets.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()),
            (std::set<std::string>{"a.wav", "b.WAV", "c.json", "noext"}));
  std::vector<std::string> dirs = Utils::getDirectorySubdirectories(root.c_str());
  // The entries . and .. are part of the result. A caller that descends into subdirectories must
  // skip them or it will not end.
  EXPECT_EQ(std::set<std::string>(dirs.begin(), dirs.end()), (std::set<std::string>{".", "..", "dir.wav"}));
  EXPECT_TRUE(Utils::getDirectoryFiles((root / "missing").c_str(), nullptr).empty());
}

TEST_F(FilesTest, TextFilesAndLockedAccess) {
  // The length is given because the text holds a null character: 6 + 1 + 5 = 12 bytes are written.
  // The reader returns only what comes before the null.
  writeFile(root / "text", std::string("before\0after", 12));
  EXPECT_EQ(Utils::readTextFile((root / "text").c_str(), Utils::FileKind_t::pemText), "before");
  std::string failure;
  EXPECT_EQ(Utils::readTextFile((root / "missing").c_str(), Utils::FileKind_t::pemText, &failure), "");
  EXPECT_EQ(failure, "No such file or directory");
  FILE* first = Utils::fileOpen((root / "text").c_str(), "rb", Utils::fileLockShared);
  FILE* second = Utils::fileOpen((root / "text").c_str(), "rb", Utils::fileLockShared);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);  // shared locks do not exclude each other
  Utils::fileClose(first);
  Utils::fileClose(second);
  EXPECT_FALSE(Utils::fileLock(nullptr, Utils::fileLockExclusive));
  Utils::fileClose(nullptr);
  // The file is created along with its name, so the caller gets a path that already exists and has
  // to remove it. A directory that does not exist gives an empty string.
  const std::string temp = Utils::makeTempFile(root.c_str(), "cap-", nullptr);
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.rfind((root / "cap-").string(), 0), 0u);
  EXPECT_TRUE(fs::is_regular_file(temp));
  EXPECT_EQ(Utils::makeTempFile((root / "missing").c_str(), "x", nullptr), "");
}

TEST(Files, NamedFilesAreRegularFilesOnlyAndOpenWithoutBlocking) {
  // Opening a FIFO for reading normally waits for a writer. These entries show that a name from
  // outside cannot hang the caller or make it read from a device.
  const HostileFiles files;
  const struct {
    size_t index;  // into files.all()
    const char* failure;
  } cases[] = {
      {0, "a FIFO, not a regular file"},
      {1, "a FIFO, not a regular file"},
      {2, "No such device or address"},  // a socket does not open at all
      {3, "a directory, not a regular file"},
      {4, "a character device, not a regular file"},
      {5, "a character device, not a regular file"},
  };
  const auto entries = files.all();
  // The indexes below point into this list, so its length is checked before it is used.
  ASSERT_EQ(entries.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(entries[c.index].name);
    for (const Utils::FileKind_t kind : {Utils::FileKind_t::pemText, Utils::FileKind_t::certStore,
                                         Utils::FileKind_t::riff, Utils::FileKind_t::streamed}) {
      std::string failure;
      // Both results start with the wrong value, so the checks below pass only if the calls really
      // ran and set them.
      std::string text = "stale";
      bool opened = true;
      // The calls run under a time limit, so an open that blocks shows up as a failure of this
      // check.
      EXPECT_TRUE(files.finishesWithin([&] {
        text = Utils::readTextFile(entries[c.index].path.c_str(), kind, &failure);
        opened = Utils::NamedFile(entries[c.index].path.c_str(), kind).isOpen();
      }));
      EXPECT_EQ(text, "");
      EXPECT_EQ(failure, c.failure);
      EXPECT_FALSE(opened);
    }
  }
  // A null name and an empty name are reported alike, before the file system has anything to say.
  const Utils::NamedFile unnamed(nullptr, Utils::FileKind_t::pemText);
  EXPECT_EQ(unnamed.failure(), "no file name");
  EXPECT_EQ(Utils::NamedFile("", Utils::FileKind_t::pemText).failure(), "no file name");
}

TEST_F(FilesTest, NamedFilesAreReadToTheLimitOfTheirKind) {
  // The shift 4u << 20 gives 4194304 bytes, the number in the messages below. A RIFF size field
  // has 32 bits and leaves out the 8 bytes of the chunk header, hence the 8 on top of UINT32_MAX.
  EXPECT_EQ(Utils::maxFileBytes(Utils::FileKind_t::pemText), 4u << 20);
  EXPECT_EQ(Utils::maxFileBytes(Utils::FileKind_t::certStore), 64u << 20);
  EXPECT_EQ(Utils::maxFileBytes(Utils::FileKind_t::riff), uint64_t{UINT32_MAX} + 8);
  EXPECT_EQ(Utils::maxFileBytes(Utils::FileKind_t::streamed), UINT64_MAX);

  const uint64_t limit = Utils::maxFileBytes(Utils::FileKind_t::pemText);
  const fs::path atLimit = root / "at-limit";
  const fs::path overLimit = root / "over-limit";
  writeFile(atLimit, "x");
  writeFile(overLimit, "x");
  fs::resize_file(atLimit, limit);  // sparse: no disk space taken
  fs::resize_file(overLimit, limit + 1);

  Utils::NamedFile fits(atLimit.c_str(), Utils::FileKind_t::pemText);
  ASSERT_TRUE(fits.isOpen()) << fits.failure();
  EXPECT_EQ(fits.size(), limit);
  std::string content;
  // The limit is inclusive: a file of exactly that size opens and is read whole, while one byte
  // more is refused at opening.
  ASSERT_TRUE(fits.readAll(content));
  EXPECT_EQ(content.size(), limit);

  const Utils::NamedFile tooLarge(overLimit.c_str(), Utils::FileKind_t::pemText);
  EXPECT_FALSE(tooLarge.isOpen());
  EXPECT_EQ(tooLarge.failure(), "larger than the 4194304 bytes allowed");
  EXPECT_TRUE(Utils::NamedFile(overLimit.c_str(), Utils::FileKind_t::certStore).isOpen());

  // A file that grows while it is read stops at the limit too.
  Utils::NamedFile growing(atLimit.c_str(), Utils::FileKind_t::pemText);
  ASSERT_TRUE(growing.isOpen());
  // The size was accepted when the file was opened, so only a check during the read can notice the
  // extra ten bytes. The content still holds the earlier file, and the empty string afterwards
  // shows that a failed read clears it.
  fs::resize_file(atLimit, limit + 10);
  EXPECT_FALSE(growing.readAll(content));
  EXPECT_EQ(content, "");
  EXPECT_EQ(growing.failure(), "grew past the 4194304 bytes allowed");
}

TEST_F(FilesTest, FinalLinkTargetFollowsLinksOfTheLastComponentOnly) {
  fs::create_directories(root / "real");
  writeFile(root / "real" / "store", "s");
  fs::create_symlink(root / "real" / "store", root / "absolute");
  fs::create_symlink("real/store", root / "relative");
  // This link needs two steps, chain to relative to real/store. Relative targets count from the
  // directory of the link, not from the current directory.
  fs::create_symlink("relative", root / "chain");
  fs::create_symlink("real/absent", root / "dangling");
  fs::create_directory_symlink(root / "real", root / "through");
  // Two links that name each other have no final target. The helper must stop and return an empty
  // string.
  fs::create_symlink("loop-b", root / "loop-a");
  fs::create_symlink("loop-a", root / "loop-b");
  const std::string base = root.string();
  const struct {
    std::string path;
    std::string target;
  } cases[] = {
      {base + "/real/store", base + "/real/store"},
      {base + "/absolute", base + "/real/store"},
      {base + "/relative", base + "/real/store"},
      {base + "/chain", base + "/real/store"},
      {base + "/dangling", base + "/real/absent"},  // a save creates what the link names
      {base + "/through/store", base + "/through/store"},  // a linked directory is no concern of a rename
      {base + "/missing", base + "/missing"},
      {base + "/loop-a", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utils::finalLinkTarget(c.path), c.target) << c.path;
  }
}

TEST(Files, FileNameParts) {
  struct Case {
    const char* path;
    const char* full;
    const char* base;
    const char* extension;
    const char* parent;
  };
  // The name splits at the last dot, so archive.tar.gz has the extension gz only. A dot at the
  // very start does not begin an extension, and both kinds of slash separate directories.
  const Case cases[] = {
      {"/x/y/archive.tar.gz", "archive.tar.gz", "archive.tar", "gz", "y"},
      {"C:\\data\\rec\\clip.wav", "clip.wav", "clip", "wav", "rec"},
      {"/x/y/.hidden", ".hidden", ".hidden", "", "y"},
      {"plain", "plain", "plain", "", ""},
      {"/top", "/top", "/top", "", ""},  // a leading separator alone is not one
      {"dir/file.", "file.", "file", "", "dir"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utils::getFullFileName(c.path), c.full) << c.path;
    EXPECT_EQ(Utils::getFileBaseName(c.path), c.base) << c.path;
    EXPECT_EQ(Utils::getFileExtension(c.path), c.extension) << c.path;
    EXPECT_EQ(Utils::getFileParentDirName(c.path), c.parent) << c.path;
  }
}

TEST(Files, ShellCommandOutputAndTimeout) {
  CapturingLogger logger;
  EXPECT_EQ(Utils::getOutputOfSystemCmd(&logger, "printf 'one\\ntwo\\n'", "Test", 30000), "one\ntwo\n");
  const int64_t startMs = Utils::getTickMs();
  // The limit is 300 ms and the command would take 30 seconds. The bound of 10 seconds below
  // leaves room for a slow machine and still tells a killed child from one that was waited for.
  EXPECT_EQ(Utils::getOutputOfSystemCmd(&logger, "sleep 30", "Test", 300), "");
  EXPECT_LT(Utils::getTickMs() - startMs, 10000);  // the child is ended, not waited for
  EXPECT_TRUE(logger.contains(ILogger::error, "command 'sleep 30' timed out"));
}

TEST(Files, KillAllChildrenEndsTheCallersProcessGroup) {
  // The call kills the whole process group of its caller, so it runs in a child. Without the
  // separate group it would end the test program too.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);  // a group of its own, so only this child is in it
    Utils::killAllChildren();
    // Reached only if the kill did not work. The child then exits normally and the signal check in
    // the parent fails. Using _exit keeps the child from running the parent's exit handlers.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(Files, RandomBytesCoverEveryValue) {
  // With 200000 bytes each value is expected about 780 times, so a missing value points to a
  // generator that cannot produce it and not to chance.
  std::vector<unsigned char> bytes(200000);
  Utils::randomBytes(bytes.data(), bytes.size());
  const std::set<unsigned char> seen(bytes.begin(), bytes.end());
  EXPECT_EQ(seen.size(), 256u);
}

TEST(Files, ProcessAndMachineFacts) {
  EXPECT_EQ(Utils::getProcessId(), static_cast<int>(getpid()));
  EXPECT_GE(Utils::numberOfCpus(), 1);
  EXPECT_GE(Utils::getMaxOpenFds(), 1);
  EXPECT_EQ(Utils::getSystemAppStorageDirectory("halvex"), "/etc/halvex");
  EXPECT_EQ(Utils::getSystemAppStorageDirectory(nullptr), "/etc");
  // The outputs start at 7 to show that they are set to zero even though the call returns false.
  int major = 7, minor = 7, build = 7;
  EXPECT_FALSE(Utils::getOsVersion(&major, &minor, &build));
  EXPECT_EQ(major + minor + build, 0);
  {
    // The answer follows from the environment: without TERM the helper returns true, on this
    // platform as well.
    ScopedEnv term("TERM", nullptr);
    EXPECT_TRUE(Utils::isRunningInXcodeDebugger());
  }
}

}  // namespace

/*
 * Wraps POSIX calls for paths, directories, locked files and processes. The functions mostly stand
 * alone, but a few chains matter: getTempDirectory is the fallback for makeTempFile and
 * ensureDirectoryIsAvailable, both directory listings filter the result of listDirectory, and
 * readTextFile goes through NamedFile, which opens, checks and locks in its constructor and
 * releases in its destructor. Failure is reported in the return value, often as an empty string,
 * so callers that must tell failure from empty content need the separate reason text.
 */
#include "shared/utils/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "shared/log/Logger.h"
#include "shared/runtime/Clocks.h"
#include "shared/utils/Text.h"

// Handed to posix_spawn so that the shell gets this process's environment.
extern char** environ;

namespace Utils {

namespace {

constexpr const char* kTag = "Utils";
// Each round expands the first placeholder found, so this counts rounds, not depth of nesting.
constexpr int kMaxPlaceholderRounds = 16;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// An unset variable and an empty one look the same to callers.
std::string envValue(const std::string& name) {
  const char* value = getenv(name.c_str());
  return value ? value : "";
}

bool isDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Entries of a directory with their kinds (links followed), "." and ".."
// included; empty when it cannot be opened.
struct Entry {
  std::string name;
  bool directory;
  bool regular;
};

std::vector<Entry> listDirectory(const char* directory) {
  std::vector<Entry> entries;
  if (!directory) {
    return entries;
  }
  std::string base = directory;
  if (!base.empty() && isSeparator(base.back())) {
    base.pop_back();
  }
  DIR* dir = opendir(base.c_str());
  if (!dir) {
    return entries;
  }
  while (const dirent* entry = readdir(dir)) {
    struct stat info;
    const std::string full = base + "/" + entry->d_name;
    // stat follows links. An entry it cannot reach, such as a dangling link, keeps its name but
    // has both flags false, so neither public listing returns it.
    const bool known = stat(full.c_str(), &info) == 0;
    entries.push_back(Entry{entry->d_name, known && S_ISDIR(info.st_mode), known && S_ISREG(info.st_mode)});
  }
  closedir(dir);
  return entries;
}

// Anything but shared maps to exclusive, so fileLock tests isLockMode first.
int lockOperation(FileLockMode_t mode) {
  return mode == fileLockShared ? LOCK_SH : LOCK_EX;
}

bool isLockMode(FileLockMode_t mode) { return mode == fileLockShared || mode == fileLockExclusive; }

}  // namespace

std::string replaceEnvPlaceHolders(const char* text) {
  if (!text) {
    return "";
  }
  std::string result = text;
  for (int round = 0; round < kMaxPlaceholderRounds; ++round) {
    const size_t open = result.find("$@{");
    if (open == std::string::npos) {
      break;
    }
    // The search starts after the three characters of the opener.
    const size_t close = result.find('}', open + 3);
    if (close == std::string::npos) {
      break;
    }
    const std::string placeholder = result.substr(open, close - open + 1);
    // The name lies between the 3-character opener and the closing brace: "$@{HOME}" has 8
    // characters, and substr(3, 4) gives "HOME".
    std::string expanded = replaceString(result, placeholder, envValue(placeholder.substr(3, placeholder.size() - 4)));
    if (expanded.size() > kMaxExpandedLength) {
      break;  // a value that multiplies itself: keep the last sane text
    }
    result = std::move(expanded);
  }
  return result;
}

std::string getTempDirectory() {
  std::string directory;
  for (const char* name : {"TMP", "TEMP", "TMPDIR", "USERPROFILE"}) {
    directory = envValue(name);
    if (!directory.empty()) {
      break;
    }
  }
  if (directory.empty()) {
    directory = "/tmp";
  }
  while (!directory.empty() && isSeparator(directory.back())) {
    directory.pop_back();
  }
  return directory;
}

std::string makeTempFile(const char* directory, const char* prefix, const char*) {
  std::string base = directory ? directory : getTempDirectory();
  // getTempDirectory trims trailing separators, so a variable set to "/" comes back as "" and is
  // replaced here.
  if (base.empty()) {
    base = "/tmp";
  }
  std::string pattern = base + "/" + (prefix ? prefix : "") + "XXXXXX";
  if (pattern.size() > 1024) {
    return "";
  }
  // mkstemp writes the chosen name over the X characters in place and creates the file
  // exclusively, so no other process can have been given the same name. The file stays after the
  // descriptor is closed; removing it is up to the caller.
  const int fd = mkstemp(&pattern[0]);
  if (fd < 0) {
    return "";
  }
  ::close(fd);
  return pattern;
}

bool makePath(const char* path, int mode) {
  if (!path || !*path) {
    return false;
  }
  // A directory that is there already, as on every save of a time line,
  // costs one stat and no allocation.
  struct stat existing;
  // A path with a backslash skips this shortcut, because stat would take the backslash as part of
  // a name.
  if (std::strchr(path, '\\') == nullptr && stat(path, &existing) == 0 && S_ISDIR(existing.st_mode)) {
    return true;
  }
  std::string normalised = path;
  for (char& c : normalised) {
    if (c == '\\') {
      c = '/';
    }
  }
  // Starting at 1 skips the root slash, which would give an empty prefix. "/a/b/c" makes "/a" and
  // "/a/b" here, and the final mkdir makes "/a/b/c".
  for (size_t at = normalised.find('/', 1); at != std::string::npos; at = normalised.find('/', at + 1)) {
    const std::string prefix = normalised.substr(0, at);
    // EEXIST counts as success, which also covers another process making the same directory at the
    // same moment.
    if (mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return mkdir(normalised.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
}

bool ensureDirectoryIsAvailable(std::string& path, const char* subPath) {
  const std::string sub = subPath ? subPath : "";
  if (!path.empty()) {
    if (path[0] == '$') {
      // The whole text after "$" is taken as the variable's name, so "$HOME/logs" looks up
      // "HOME/logs". subPath is added only when the variable exists.
      const char* value = getenv(path.c_str() + 1);
      if (value) {
        path = std::string(value) + sub;
      }
    }
    // The result is ignored because the stat below decides: mkdir reports EEXIST for a plain file
    // as well, and only the file type tells the two apart.
    makePath(path.c_str(), 0755);
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
      g_logger->e(kTag, "directory '%s' does not exist", path.c_str());
      path.clear();
    } else if (!S_ISDIR(info.st_mode)) {
      g_logger->f(kTag, "directory '%s' is not a directory", path.c_str());
      path.clear();
    } else {
      return true;
    }
  }
  // Reached with an empty path, given or cleared above. The caller's string is overwritten, so it
  // names the directory really in use.
  path = getTempDirectory() + sub;
  makePath(path.c_str(), 0755);
  return isDirectory(path);
}

std::vector<std::string> getDirectoryFiles(const char* directory, const char** extensions, bool) {
  std::vector<std::string> names;
  for (const Entry& entry : listDirectory(directory)) {
    if (!entry.regular || entry.directory) {
      continue;
    }
    if (extensions) {
      // Only the text after the last dot counts, and a leading dot is enough: ".profile" has the
      // extension "profile" here, whereas getFileExtension gives "". A name without a dot matches
      // only an empty string in the list.
      const size_t dot = entry.name.rfind('.');
      const std::string extension = dot == std::string::npos ? "" : entry.name.substr(dot + 1);
      bool wanted = false;
      for (const char** candidate = extensions; *candidate && !wanted; ++candidate) {
        wanted = extension == *candidate;
      }
      if (!wanted) {
        continue;
      }
    }
    names.push_back(entry.name);
  }
  return names;
}

std::vector<std::string> getDirectorySubdirectories(const char* directory, bool) {
  std::vector<std::string> names;
  for (const Entry& entry : listDirectory(directory)) {
    if (entry.directory) {
      names.push_back(entry.name);
    }
  }
  return names;
}

// Works depth first, since rmdir only removes an empty directory. One directory stream stays open
// for each level of the descent.
int recursiveDelete(const char* path) {
  if (!path) {
    return 0;
  }
  // O_NOFOLLOW: a link given as the path is not a tree to descend into.
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  // On success the stream owns the descriptor and closedir releases it; on failure it is still
  // ours to close.
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!dir) {
    if (fd >= 0) {
      ::close(fd);
    }
    // An empty directory that may not be read can still be removed this way. For a plain file or a
    // link rmdir fails and the count is 0.
    return rmdir(path) == 0 ? 1 : 0;
  }
  int removed = 0;
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    const std::string child = std::string(path) + "/" + entry->d_name;
    struct stat info;
    // lstat: a symbolic link is an entry of its own, whatever it points to.
    if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      removed += recursiveDelete(child.c_str());
    } else if (unlink(child.c_str()) == 0) {
      removed++;
    }
  }
  closedir(dir);
  // If a child could not be removed, rmdir fails and this directory is not counted. A directory
  // with two files gives 3 when all goes well.
  return removed + (rmdir(path) == 0 ? 1 : 0);
}

// Gives unlink's own result, 0 or -1 with errno set, unlike the count from recursiveDelete.
int deleteFile(const char* path) { return unlink(path); }

int deleteDir(const char* path) { return rmdir(path); }

namespace {

constexpr uint64_t kMaxPemTextBytes = 4u << 20;
constexpr uint64_t kMaxCertStoreBytes = 64u << 20;
// An event object and one certificate chain with room to spare.
constexpr uint64_t kMaxTimelineEventBytes = 8u << 20;
// The RIFF size field counts every byte after its own 8.
constexpr uint64_t kMaxRiffBytes = uint64_t{UINT32_MAX} + 8;
// The same number of links after which Linux itself gives up on a path with ELOOP.
constexpr int kMaxLinkHops = 40;

const char* kindOfNonRegular(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".", so a slash and a name can be
// appended to the result.
std::string directoryPart(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

uint64_t maxFileBytes(FileKind_t kind) {
  switch (kind) {
    case FileKind_t::pemText:
      return kMaxPemTextBytes;
    case FileKind_t::certStore:
      return kMaxCertStoreBytes;
    case FileKind_t::riff:
      return kMaxRiffBytes;
    case FileKind_t::timelineEvent:
      return kMaxTimelineEventBytes;
    case FileKind_t::streamed:
      break;
  }
  // The largest value makes the size checks in NamedFile pass for any file.
  return UINT64_MAX;
}

// Afterwards either the stream is open or m_failure holds the reason, so isOpen and failure
// together tell the outcome.
NamedFile::NamedFile(const char* path, FileKind_t kind, FileLockMode_t lockMode) : m_limit(maxFileBytes(kind)) {
  if (path == nullptr || *path == '\0') {
    fail("no file name");
    return;
  }
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    fail(strerror(errno));
    return;
  }
  struct stat info;
  // Asks the open descriptor, not the path, so the file that was checked is the one read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) {
    fail(strerror(errno));
  } else if (!S_ISREG(info.st_mode)) {
    fail(std::string(kindOfNonRegular(info.st_mode)) + ", not a regular file");
  } else if (static_cast<uint64_t>(info.st_size) > m_limit) {
    fail("larger than the " + std::to_string(m_limit) + " bytes allowed");
  } else {
    m_size = static_cast<uint64_t>(info.st_size);
    m_file = fdopen(fd, "rb");
    if (m_file == nullptr) {
      fail(strerror(errno));
    } else if (isLockMode(lockMode) && !fileLock(m_file, lockMode)) {
      fail(strerror(errno));
      fclose(m_file);
      m_file = nullptr;
    }
  }
  if (m_file == nullptr) {
    ::close(fd);
  }
}

// fileClose accepts null, so a file that never opened needs no special case.
NamedFile::~NamedFile() { fileClose(m_file); }

// Returns false so that a caller can record the reason and leave in one statement.
bool NamedFile::fail(std::string reason) {
  m_failure = std::move(reason);
  return false;
}

bool NamedFile::readAll(std::string& out) {
  out.clear();
  if (m_file == nullptr) {
    return false;
  }
  out.reserve(static_cast<size_t>(m_size));
  char buffer[8192];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), m_file)) > 0) {
    // Checked before appending and written as a subtraction: out never holds more than m_limit, so
    // it cannot wrap. With a limit of 100 and 90 bytes held, 11 more are refused.
    if (got > m_limit - out.size()) {
      out.clear();
      return fail("grew past the " + std::to_string(m_limit) + " bytes allowed");
    }
    out.append(buffer, got);
  }
  // fread gives 0 both at the end and on an error. A partial text is dropped so that it cannot
  // pass for the whole.
  if (ferror(m_file) != 0) {
    out.clear();
    return fail("read error");
  }
  return true;
}

std::string readTextFile(const char* path, FileKind_t kind, std::string* failure) {
  // The lock call waits while another holder has the file, and the lock is kept until this object
  // goes out of scope.
  NamedFile file(path, kind, fileLockExclusive);
  std::string text;
  if (!file.readAll(text)) {
    // An empty file also gives "", so only the reason tells the two apart. It is left untouched on
    // success; clear it before the call.
    if (failure != nullptr) {
      *failure = file.failure();
    }
    return "";
  }
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    text.resize(nul);
  }
  return text;
}

std::string finalLinkTarget(const std::string& path) {
  std::string target = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat info;
    // A path that does not exist ends the walk too, which is how a dangling link yields the name
    // it points to.
    if (lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return target;
    }
    char link[PATH_MAX];
    const ssize_t length = readlink(target.c_str(), link, sizeof(link));
    // readlink cuts a long target without an error and adds no terminator, so a completely filled
    // buffer is treated as cut off.
    if (length < 0 || static_cast<size_t>(length) >= sizeof(link)) {
      return "";
    }
    const std::string named(link, static_cast<size_t>(length));
    // A relative target counts from the directory of the link, not from the working directory:
    // "/a/link" pointing to "b/file" gives "/a/b/file".
    target = named[0] == '/' ? named : directoryPart(target) + "/" + named;
  }
  return "";
}

FILE* fileOpen(const char* path, const char* mode, FileLockMode_t lockMode) {
  if (!path || !mode) {
    return nullptr;
  }
  FILE* file = fopen(path, mode);
  // A lock that cannot be had counts as a failed open, so with a lock mode a non-null result means
  // the lock is held.
  if (file && isLockMode(lockMode) && !fileLock(file, lockMode)) {
    fclose(file);
    return nullptr;
  }
  return file;
}

void fileClose(FILE* file) {
  if (file) {
    fileUnlock(file);
    fclose(file);
  }
}

bool fileLock(FILE* file, FileLockMode_t lockMode) {
  if (!file) {
    return false;
  }
  if (!isLockMode(lockMode)) {
    return true;
  }
  int result;
  do {
    // The lock belongs to this opening of the file, not to the process. Opening the same file a
    // second time with an exclusive lock while the first is held blocks, even within one thread. A
    // signal may interrupt the wait, hence the retry.
    result = flock(fileno(file), lockOperation(lockMode));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

void fileUnlock(FILE* file) {
  if (file) {
    flock(fileno(file), LOCK_UN);
  }
}

std::string getFullFileName(const std::string& path) {
  // Walks back to the last separator: "a/b.txt" gives "b.txt", and "a/b/" gives "" because nothing
  // follows it.
  for (size_t at = path.size(); at > 1; --at) {
    if (isSeparator(path[at - 1])) {
      return path.substr(at);
    }
  }
  return path;
}

std::string getFileBaseName(const std::string& path) {
  const std::string name = getFullFileName(path);
  const size_t dot = name.rfind('.');
  // A leading dot starts no extension, so ".profile" is kept whole; "a.tar.gz" gives "a.tar".
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string getFileExtension(const std::string& path) {
  const std::string name = getFullFileName(path);
  const size_t dot = name.rfind('.');
  // The counterpart of getFileBaseName: "a.tar.gz" gives "gz", while ".profile" and "name" give
  // "".
  return dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
}

std::string getFileParentDirName(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  bool separated = false;
  for (const char c : path) {
    if (isSeparator(c)) {
      separated = true;
      // Empty parts are dropped, so doubled, leading and trailing separators do not count as
      // names.
      if (!part.empty()) {
        parts.push_back(part);
      }
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) {
    parts.push_back(part);
  }
  // The last but one name: "/a/b/c.txt" gives "b", and "/c.txt" gives "".
  return separated && parts.size() >= 2 ? parts[parts.size() - 2] : "";
}

int getProcessId() { return static_cast<int>(getpid()); }

int numberOfCpus() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  // Counts processors online now; -1 means the number is unknown, so check it before sizing
  // anything by it.
  return count > 0 ? static_cast<int>(count) : -1;
}

int32_t getMaxOpenFds() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 1;
  }
  // This is the soft limit, the one in force. An unlimited setting exceeds the range of the result
  // and is capped at INT32_MAX.
  return limit.rlim_cur > INT32_MAX ? INT32_MAX : static_cast<int32_t>(limit.rlim_cur);
}

// Tests the real user id, not the effective one.
bool isRunningWithAdministrativePrivileges() { return getuid() == 0; }

bool isRunningInXcodeDebugger() { return getenv("TERM") == nullptr; }

std::string getSystemAppStorageDirectory(const char* name) {
  // Only builds the path; nothing is created or checked.
  return name && *name ? std::string("/etc/") + name : "/etc";
}

void killAllChildren() { kill(0, SIGKILL); }

bool moveCurrentThreadToHighestPriority() {
  // The real-time round-robin class stands in for a time-constraint policy.
  sched_param param;
  param.sched_priority = sched_get_priority_max(SCHED_RR);
  // Real-time scheduling usually needs a privilege or a resource limit that permits it; without
  // one this fails and the thread keeps its old policy. The error is the return value, not errno.
  const int result = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
  if (result != 0) {
    g_logger->e(kTag, "thread_policy_set: %s", strerror(result));
    return false;
  }
  return true;
}

std::string getOutputOfSystemCmd(ILogger* logger, const char* command, const char* tag,
                                 unsigned long long timeoutMs) {
  ILogger* log = logger ? logger : g_logger;
  const char* logTag = tag ? tag : kTag;
  if (!command) {
    return "";
  }
  // The shell runs as a child of our own (not popen) so that a timeout can
  // end it; popen's close would wait for it however long it runs.
  int pipeFds[2];
  // Close-on-exec keeps the pipe out of other children started meanwhile; one holding the write
  // end would delay the end of the output.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    log->e(logTag, "popen() failed with error %d for '%s'", errno, command);
    return "";
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on standard output does not inherit the close-on-exec flag, so it survives into
  // the shell.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  // A process group of its own: a timeout ends the shell and whatever it
  // started, which would otherwise keep running with our output streams.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which the kill below relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  const char* argv[] = {"sh", "-c", command, nullptr};
  pid_t child;
  const int spawned =
      posix_spawn(&child, "/bin/sh", &actions, &attributes, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attributes);
  // Our copy of the write end is closed next; while it stayed open, read would never report the
  // end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    log->e(logTag, "popen() failed with error %d for '%s'", spawned, command);
    return "";
  }
  std::string output;
  bool failed = false;
  const int64_t startMs = getTickMs();
  while (true) {
    pollfd watched{pipeFds[0], POLLIN, 0};
    // Wakes at least once a second to look at the clock, so a silent command with a 1500 ms limit
    // is stopped after about 2000 ms.
    const int ready = poll(&watched, 1, 1000);
    if (ready < 0 && errno != EINTR) {
      log->e(logTag, "select() failed on pipe for command '%s'", command);
      failed = true;
      break;
    }
    // Tested before reading, so a command that never stops writing is ended as well.
    if (static_cast<unsigned long long>(getTickMs() - startMs) >= timeoutMs) {
      log->e(logTag, "command '%s' timed out", command);
      failed = true;
      break;
    }
    if (ready <= 0) {
      continue;
    }
    // Tested before the hang-up: when the writer has gone with data still in the pipe, both flags
    // are set, and the rest must be read first.
    if (watched.revents & POLLIN) {
      char buffer[8191];
      const ssize_t got = read(pipeFds[0], buffer, sizeof(buffer));
      if (got > 0) {
        output.append(buffer, static_cast<size_t>(got));
        continue;
      }
      if (got == 0) {
        break;  // the end of the output
      }
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
    } else if (watched.revents & POLLHUP) {
      break;
    }
    log->e(logTag, "pipe exception for command '%s'", command);
    failed = true;
    break;
  }
  ::close(pipeFds[0]);
  if (failed) {
    // The negative pid addresses the whole group. It has to come before the wait, which would
    // otherwise last as long as the command runs.
    kill(-child, SIGKILL);
  }
  int status;
  // Collects the child so that it does not stay behind as a zombie; a signal only restarts the
  // wait.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return failed ? "" : output;
}

void randomBytes(unsigned char* buffer, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // rand uses one sequence for the whole process and, unless srand is called, starts it from the
    // same point in each run.
    buffer[i] = static_cast<unsigned char>(rand() % 256);
  }
}

bool isDebuggerPresent() { return false; }

bool getOsVersion(int* major, int* minor, int* build) {
  // Any of the three may be null; the others are set to 0 so that no stale number is left behind.
  for (int* part : {major, minor, build}) {
    if (part) {
      *part = 0;
    }
  }
  return false;
}

size_t compress(const unsigned char*, size_t, unsigned char** output) {
  // Setting null lets a caller release the output without first looking at the length.
  if (output) {
    *output = nullptr;
  }
  return 0;
}

size_t decompress(const unsigned char*, size_t, unsigned char** output) {
  if (output) {
    *output = nullptr;
  }
  return 0;
}

}  // namespace Utils

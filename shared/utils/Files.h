// Utils that touch the process's surroundings: placeholders in configured
// paths, the temporary directory, directories and locked files, file-name
// parts, process and machine facts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class ILogger;

namespace Utils {

// Advisory whole-file locks; they block until granted. Other values: no lock.
enum FileLockMode_t : int32_t { fileLockNone = 0, fileLockShared = 1, fileLockExclusive = 2 };

// Expands every "$@{NAME}" with the variable NAME ("" when unset), again and
// again so that values holding placeholders expand in turn; an unclosed
// placeholder ends the expansion. Bounded: a value that holds its own
// placeholder stops after a few rounds, and the text never grows past
// kMaxExpandedLength.
std::string replaceEnvPlaceHolders(const char* text);
constexpr size_t kMaxExpandedLength = 65536;

// TMP, TEMP, TMPDIR, USERPROFILE (the first set and not empty), else "/tmp";
// without trailing "/" or "\".
std::string getTempDirectory();
// A new empty file "<directory>/<prefix>XXXXXX"; its path, or "" on failure.
std::string makeTempFile(const char* directory, const char* prefix, const char* unused = nullptr);

// Creates every directory along the path ("\" counts as "/"); existing ones
// are fine.
bool makePath(const char* path, int mode);
// Makes `path` (a leading "$NAME" becomes that variable's value plus subPath),
// or, when it is empty, unusable or not a directory, the temporary directory
// plus subPath; logs why it fell back.
bool ensureDirectoryIsAvailable(std::string& path, const char* subPath);

// Regular files (links followed), optionally only those whose extension is
// one of the null-terminated list (case-sensitive, without the dot).
std::vector<std::string> getDirectoryFiles(const char* directory, const char** extensions, bool unused = false);
// Every entry that is a directory, "." and ".." included.
std::vector<std::string> getDirectorySubdirectories(const char* directory, bool unused = false);
// Removes the tree and returns how many entries were removed, itself
// included. Symbolic links are removed, never followed.
int recursiveDelete(const char* path);
int deleteFile(const char* path);
int deleteDir(const char* path);
// Where a save must write so that symbolic links on the way stay links: the
// path with each link of its last component followed (a dangling link gives
// the path it names). "" when the links loop or go too deep.
std::string finalLinkTarget(const std::string& path);

// ---- Files that a host or a document names --------------------------------
// Such a path may lead anywhere: to a FIFO whose open blocks until a writer
// comes, a device that never ends (/dev/zero), a directory or a socket, or a
// file far larger than what it is read as can be. Every one is opened here:
// without blocking and without passing the descriptor to children, only when
// fstat shows a regular file, and read to no more than the limit of its kind.

enum class FileKind_t {
  pemText,    // a certificate or key text: a chain, a bundle of authorities
  certStore,  // a certificate store file
  riff,       // a RIFF/WAVE file, bounded by its own 32-bit size field
  timelineEvent,  // a time-line event file: the event, its signature and the signer's certificate
  streamed,   // read piece by piece into a fixed buffer (a digest): any size
};
// The most bytes a file of the kind may hold.
uint64_t maxFileBytes(FileKind_t kind);

// One named file, open for reading, closed (and unlocked) on destruction.
// Used by one thread at a time.
class NamedFile {
 public:
  NamedFile(const char* path, FileKind_t kind, FileLockMode_t lockMode = fileLockNone);
  ~NamedFile();
  NamedFile(const NamedFile&) = delete;
  NamedFile& operator=(const NamedFile&) = delete;

  bool isOpen() const { return m_file != nullptr; }
  // Why the file is not open or the last read failed, e.g. "a FIFO, not a
  // regular file" or "larger than the 4194304 bytes allowed".
  const std::string& failure() const { return m_failure; }
  // The size when opened.
  uint64_t size() const { return m_size; }
  // For readers that walk the file; owned by this object.
  FILE* stream() const { return m_file; }
  // The rest of the file; false (see failure()) on a read error or when the
  // file has grown past its kind's limit since it was opened.
  bool readAll(std::string& out);

 private:
  bool fail(std::string reason);

  FILE* m_file = nullptr;
  uint64_t m_size = 0;
  uint64_t m_limit;
  std::string m_failure;
};

// The whole file read as `kind` under an exclusive lock, up to its first NUL;
// "" on failure, with the reason in *failure when given.
std::string readTextFile(const char* path, FileKind_t kind, std::string* failure = nullptr);
FILE* fileOpen(const char* path, const char* mode, FileLockMode_t lockMode);
void fileClose(FILE* file);
bool fileLock(FILE* file, FileLockMode_t lockMode);
void fileUnlock(FILE* file);

// Paths may use "/" or "\".
std::string getFullFileName(const std::string& path);
std::string getFileBaseName(const std::string& path);
std::string getFileExtension(const std::string& path);
std::string getFileParentDirName(const std::string& path);

int getProcessId();
int numberOfCpus();
int32_t getMaxOpenFds();
bool isRunningWithAdministrativePrivileges();
// True when TERM is unset: output goes to an IDE console.
bool isRunningInXcodeDebugger();
std::string getSystemAppStorageDirectory(const char* name);
// SIGKILL to the caller's whole process group, the caller included.
void killAllChildren();
bool moveCurrentThreadToHighestPriority();
// Runs the command through the shell and returns its standard output; ""
// on any failure or once timeoutMs has passed (the command is then killed).
// Never give it text from outside the process.
std::string getOutputOfSystemCmd(ILogger* logger, const char* command, const char* tag,
                                 unsigned long long timeoutMs);
// Not for secrets: the ordinary pseudo-random generator, for noise and
// randomised intervals. Every byte value can occur.
void randomBytes(unsigned char* buffer, size_t n);

// Nothing on this platform.
bool isDebuggerPresent();
bool getOsVersion(int* major, int* minor, int* build);
size_t compress(const unsigned char* input, size_t length, unsigned char** output);
size_t decompress(const unsigned char* input, size_t length, unsigned char** output);

}  // namespace Utils

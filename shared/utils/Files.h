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
enum FileLockMode_t : int32_t { fileLockShared = 1, fileLockExclusive = 2 };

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

// The whole file under an exclusive lock, up to its first NUL; "" on failure.
std::string readTextFile(const char* path);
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

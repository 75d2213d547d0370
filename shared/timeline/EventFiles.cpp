/*
 * Replaces a file in one step: the content is written to a hidden temporary beside it, synced, and
 * renamed over the final name. writeTextDurably supplies the writer for plain text, and
 * deleteTemporaries removes what an interrupted run left, telling it by name alone.
 */
#include "shared/timeline/EventFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "shared/utils/Files.h"

namespace EventFiles {
namespace {

constexpr const char* kTemporaryMarker = ".tmp-";

bool syncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace

bool writeDurably(const std::string& path, const std::function<bool(const std::string& temporaryPath)>& write) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "dir/a.json" this is "dir/.a.json.tmp-" and six characters that mkstemp fills in. The same
  // directory keeps the rename within one file system.
  std::string temporary = directory + "/." + name + kTemporaryMarker + "XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    return false;
  }
  // Event files hold nothing secret; readable as a file written plainly would be.
  ::fchmod(fd, 0644);
  ::close(fd);
  // The order matters: the content is synced before the rename makes it visible under the final
  // name.
  const bool replaced = write(temporary) && syncPath(temporary) && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!replaced) {
    ::unlink(temporary.c_str());
  }
  return replaced;
}

bool writeTextDurably(const std::string& path, const std::string& text) {
  return writeDurably(path, [&text](const std::string& temporaryPath) {
    FILE* file = std::fopen(temporaryPath.c_str(), "wb");
    if (file == nullptr) {
      return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Closed first, so the file is closed after a short write too, and a failed flush counts as
    // failure.
    return std::fclose(file) == 0 && written;
  });
}

bool isTemporaryName(const std::string& fileName) {
  return !fileName.empty() && fileName[0] == '.' && fileName.find(kTemporaryMarker) != std::string::npos;
}

int deleteTemporaries(const std::string& directory) {
  int deleted = 0;
  for (const std::string& name : Utils::getDirectoryFiles(directory.c_str(), nullptr)) {
    // A temporary still being written matches too, so no write may be running in this directory.
    if (isTemporaryName(name) && ::unlink((directory + "/" + name).c_str()) == 0) {
      deleted++;
    }
  }
  return deleted;
}

}  // namespace EventFiles

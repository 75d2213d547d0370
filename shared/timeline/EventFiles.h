// Writing event files so that a crash never leaves an empty or partial one:
// the content goes to a temporary file beside the final one, is flushed to
// disk, and is renamed over the final name. Temporary names start with "." so
// that the store's walks skip them; a crashed run's leftovers are deleted at
// the next start.
#pragma once

#include <functional>
#include <string>

namespace EventFiles {

// `write` fills the temporary path it is given (the file exists, empty);
// true once the result has replaced `path`. On any failure the temporary file
// is removed and `path` keeps what it held.
bool writeDurably(const std::string& path, const std::function<bool(const std::string& temporaryPath)>& write);
bool writeTextDurably(const std::string& path, const std::string& text);

// A name that writeDurably gives its temporary files.
bool isTemporaryName(const std::string& fileName);
// Deletes the temporary files left in the directory; how many.
int deleteTemporaries(const std::string& directory);

}  // namespace EventFiles

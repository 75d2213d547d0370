// The sanitizer runtimes run threads of their own: ThreadSanitizer starts one
// when the program first creates a thread. A test that counts or lists the
// process's threads settles them first, so they exist before it counts, and
// leaves them out of what it lists.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>

namespace RuntimeThreads {

// The ids in /proc/self/task.
inline std::set<std::string> taskIds() {
  std::set<std::string> ids;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.') {
        ids.insert(entry->d_name);
      }
    }
    closedir(tasks);
  }
  return ids;
}

// Creates and joins one thread, then returns the ids of the threads beside
// the main one: those of the runtime, empty without a sanitizer that has any.
// Call it before the program starts threads of its own.
inline std::set<std::string> settle() {
  std::thread([] {}).join();
  std::set<std::string> ids = taskIds();
  ids.erase(std::to_string(getpid()));
  return ids;
}

}  // namespace RuntimeThreads

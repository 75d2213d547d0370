// Paths that a file reader must refuse at once: a FIFO (whose plain open waits
// for a writer), a socket, a directory and /dev/zero (endless), directly and
// through a symbolic link, each in a directory of the fixture.
//
//   HostileFiles files;
//   for (const auto& entry : files.all()) {
//     EXPECT_TRUE(files.finishesWithin([&] { result = read(entry.path); })) << entry.name;
//   }
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "crypto/TestPki.h"

class HostileFiles {
 public:
  struct Entry {
    const char* name;
    std::string path;
  };

  HostileFiles();
  ~HostileFiles();
  HostileFiles(const HostileFiles&) = delete;
  HostileFiles& operator=(const HostileFiles&) = delete;

  const std::string& fifo() const { return m_fifo; }
  const std::string& endless() const { return m_endless; }
  // Every path, FIFO first.
  std::vector<Entry> all() const;

  // Runs the call on a thread of its own; true when it returns within the
  // deadline. A late call is released (the FIFO gets a writer and at once
  // loses it) and waited for, so a blocking reader fails the test instead of
  // hanging it. A reader stuck in /dev/zero cannot be released: it runs out of
  // memory and ends the test program.
  bool finishesWithin(const std::function<void()>& call,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  const std::string& directory() const { return m_directory.path(); }

 private:
  TestPki::TempDir m_directory;
  std::string m_fifo;
  std::string m_socket;
  std::string m_subdirectory;
  std::string m_endless = "/dev/zero";
  std::string m_fifoLink;
  std::string m_endlessLink;
  int m_socketFd = -1;
};

// The fuzz targets' scratch files: each input is written whole to a file of
// the target's temporary folder, and a failure to do so ends the run.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace mabrel::fuzz {

inline void writeScratch(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::close(fd) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

}  // namespace mabrel::fuzz

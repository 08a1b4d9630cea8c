// The fuzz targets' scratch files: each input is written whole to a file of
// the target's temporary folder, and a failure to do so ends the run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/path_text.h"

namespace mabrel::fuzz {

inline void writeScratch(const std::string& path, const std::string& bytes) {
  std::ofstream out(toPath(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
}

}  // namespace mabrel::fuzz

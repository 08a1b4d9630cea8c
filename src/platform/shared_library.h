// A shared library loaded while the program runs, for a format library only
// some sources need: linked at start, The Sleuth Kit alone brings forty
// libraries of its own (image formats, network access), whose loading
// outweighs the scan of a small source.
#pragma once

#include <string>

namespace mabrel {

class SharedLibrary {
 public:
  // Loads `name` (a file name the system's loader looks up, such as
  // "libtsk.so.19", or a path); on failure, empty, with the loader's reason
  // in `why`. The library stays loaded until the program ends.
  static SharedLibrary load(const char* name, std::string& why);

  explicit operator bool() const { return handle_ != nullptr; }
  // The address of `symbol`, or null when the library has none by that name.
  void* symbol(const char* symbol) const;

 private:
  void* handle_ = nullptr;
};

}  // namespace mabrel

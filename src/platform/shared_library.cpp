#include "platform/shared_library.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/path_text.h"
#else
#include <dlfcn.h>
#endif

namespace mabrel {

#ifdef _WIN32

SharedLibrary SharedLibrary::load(const char* name, std::string& why) {
  SharedLibrary library;
  library.handle_ = LoadLibraryExW(toPath(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!library.handle_) why = "error " + std::to_string(GetLastError());
  return library;
}

void* SharedLibrary::symbol(const char* symbol) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), symbol));
}

#else

SharedLibrary SharedLibrary::load(const char* name, std::string& why) {
  SharedLibrary library;
  // Every symbol bound now: a library of another version lacking one fails
  // here, not in the middle of a source.
  library.handle_ = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!library.handle_) {
    const char* said = dlerror();
    why = said ? said : "it cannot be loaded";
  }
  return library;
}

void* SharedLibrary::symbol(const char* symbol) const { return dlsym(handle_, symbol); }

#endif

}  // namespace mabrel

/*
 * Looks up a fixed set of Sleuth Kit functions in the shared library at run time; the first
 * sleuthKit() call runs load(), and its outcome, failure included, answers every later call
 * without another try.
 */
#include "extract/layers/sleuth_kit.h"

#include <string>
#include <type_traits>

#include "platform/shared_library.h"

namespace mabrel {
namespace {

struct Loaded {
  SleuthKit kit{};
  bool complete = false;
  std::string why;
};

Loaded load() {
  Loaded loaded;
  const SharedLibrary library = SharedLibrary::load(MABREL_TSK_LIBRARY, loaded.why);
  if (!library) {
    loaded.why = "The Sleuth Kit cannot be loaded: " + loaded.why;
    return loaded;
  }
  const auto take = [&](auto& member, const char* name) {
    // The symbol's address gets its type from the member's own declaration, so the call signature
    // rests on the headers alone.
    member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(library.symbol(name));
    // Only the first missing name is kept; the remaining lookups still run.
    if (!member && loaded.why.empty()) {
      loaded.why = std::string(MABREL_TSK_LIBRARY " has no ") + name;
    }
  };
  // Each member by the name of its function, so that none can take another's.
#define MABREL_TAKE(function) take(loaded.kit.function, "tsk_" #function)
  MABREL_TAKE(error_get);
  MABREL_TAKE(error_reset);
  MABREL_TAKE(error_set_errno);
  MABREL_TAKE(error_set_errstr);
  MABREL_TAKE(img_open_utf8_sing);
  MABREL_TAKE(img_close);
  MABREL_TAKE(vs_open);
  MABREL_TAKE(vs_part_get);
  MABREL_TAKE(vs_close);
  MABREL_TAKE(fs_open_img);
  MABREL_TAKE(fs_open_vol);
  MABREL_TAKE(fs_close);
  MABREL_TAKE(fs_dir_open_meta);
  MABREL_TAKE(fs_dir_getsize);
  MABREL_TAKE(fs_dir_get);
  MABREL_TAKE(fs_dir_close);
  MABREL_TAKE(fs_file_open_meta);
  MABREL_TAKE(fs_file_read);
  MABREL_TAKE(fs_file_walk);
  MABREL_TAKE(fs_file_attr_get);
  MABREL_TAKE(fs_file_close);
#undef MABREL_TAKE
  // Relies on `why` still being empty after the library itself has loaded.
  loaded.complete = loaded.why.empty();
  return loaded;
}

}  // namespace

// On success `why` is left untouched, so callers must test the pointer.
const SleuthKit* sleuthKit(std::string& why) {
  static const Loaded loaded = load();
  if (!loaded.complete) {
    why = loaded.why;
    return nullptr;
  }
  return &loaded.kit;
}

}  // namespace mabrel

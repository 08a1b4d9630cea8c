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
    member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(library.symbol(name));
    if (!member && loaded.why.empty()) {
      loaded.why = std::string(MABREL_TSK_LIBRARY " has no ") + name;
    }
  };
  SleuthKit& k = loaded.kit;
  take(k.error_get, "tsk_error_get");
  take(k.error_reset, "tsk_error_reset");
  take(k.error_set_errno, "tsk_error_set_errno");
  take(k.error_set_errstr, "tsk_error_set_errstr");
  take(k.img_open_utf8_sing, "tsk_img_open_utf8_sing");
  take(k.img_close, "tsk_img_close");
  take(k.vs_open, "tsk_vs_open");
  take(k.vs_part_get, "tsk_vs_part_get");
  take(k.vs_close, "tsk_vs_close");
  take(k.fs_open_img, "tsk_fs_open_img");
  take(k.fs_open_vol, "tsk_fs_open_vol");
  take(k.fs_close, "tsk_fs_close");
  take(k.fs_dir_open_meta, "tsk_fs_dir_open_meta");
  take(k.fs_dir_getsize, "tsk_fs_dir_getsize");
  take(k.fs_dir_get, "tsk_fs_dir_get");
  take(k.fs_dir_close, "tsk_fs_dir_close");
  take(k.fs_file_open_meta, "tsk_fs_file_open_meta");
  take(k.fs_file_read, "tsk_fs_file_read");
  take(k.fs_file_walk, "tsk_fs_file_walk");
  take(k.fs_file_close, "tsk_fs_file_close");
  loaded.complete = loaded.why.empty();
  return loaded;
}

}  // namespace

const SleuthKit* sleuthKit(std::string& why) {
  static const Loaded loaded = load();
  if (!loaded.complete) {
    why = loaded.why;
    return nullptr;
  }
  return &loaded.kit;
}

}  // namespace mabrel

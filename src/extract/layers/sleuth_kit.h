// The functions of The Sleuth Kit that the file-system layer calls, taken
// from the library when the first image is opened (it is not linked: see
// platform/shared_library.h). Each member has the type of the function of
// the same name without "tsk_", as the headers declare it.
#pragma once

#include <tsk/libtsk.h>

#include <string>

namespace mabrel {

struct SleuthKit {
  decltype(&::tsk_error_get) error_get;
  decltype(&::tsk_error_reset) error_reset;
  decltype(&::tsk_error_set_errno) error_set_errno;
  decltype(&::tsk_error_set_errstr) error_set_errstr;
  decltype(&::tsk_img_open_utf8_sing) img_open_utf8_sing;
  decltype(&::tsk_img_close) img_close;
  decltype(&::tsk_vs_open) vs_open;
  decltype(&::tsk_vs_part_get) vs_part_get;
  decltype(&::tsk_vs_close) vs_close;
  decltype(&::tsk_fs_open_img) fs_open_img;
  decltype(&::tsk_fs_open_vol) fs_open_vol;
  decltype(&::tsk_fs_close) fs_close;
  decltype(&::tsk_fs_dir_open_meta) fs_dir_open_meta;
  decltype(&::tsk_fs_dir_getsize) fs_dir_getsize;
  decltype(&::tsk_fs_dir_get) fs_dir_get;
  decltype(&::tsk_fs_dir_close) fs_dir_close;
  decltype(&::tsk_fs_file_open_meta) fs_file_open_meta;
  decltype(&::tsk_fs_file_read) fs_file_read;
  decltype(&::tsk_fs_file_walk) fs_file_walk;
  decltype(&::tsk_fs_file_attr_get) fs_file_attr_get;
  decltype(&::tsk_fs_file_close) fs_file_close;
};

// The library's functions, loaded by the first call (from any thread); null
// when the library or one of its functions is not to be had, with the reason
// in `why`.
const SleuthKit* sleuthKit(std::string& why);

}  // namespace mabrel

// The system's reason for a failed file operation, as the program tells it to
// the user: one Japanese sentence ending in "。".
//
// The extraction run builds every failure message from a subject naming the
// path ("… を読めません。") and this reason.
#pragma once

#include <string>
#include <system_error>

namespace mabrel {

// The reason for `code`, which may be of the generic or the system category
// (Windows codes are mapped through their portable condition). Codes without a
// sentence of their own give a general one with the number and the system's
// own description.
std::string systemReason(const std::error_code& code);

// True when `code` means that the disk (or the user's quota on it) is full.
bool isDiskFull(const std::error_code& code);

}  // namespace mabrel

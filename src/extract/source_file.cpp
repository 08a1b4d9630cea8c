/*
 * Reads, mappings and length queries all go through open(), so after close() the next one resolves
 * the path again and may meet a file that has since replaced the first.
 */
#include "extract/source_file.h"

#include <system_error>
#include <utility>

namespace mabrel {
namespace {

[[noreturn]] void fail(const std::error_code& error, const std::string& path) {
  throw std::system_error(error, path);
}

}  // namespace

SourceFile::SourceFile(std::string path) : path_(std::move(path)) {}

SourceFile::~SourceFile() { close(); }

void SourceFile::open() {
  if (file_.isOpen()) return;
  std::error_code error;
  file_ = openRegularFile(path_, error);
  if (error) fail(error, path_);
}

void SourceFile::close() { file_.close(); }

std::int64_t SourceFile::readAt(std::int64_t offset, void* out, std::int64_t count) {
  open();
  std::error_code error;
  // Qualified because the member readAt hides the free function of the same name.
  const std::int64_t done = mabrel::readAt(file_, offset, out, count, error);
  if (error) fail(error, path_);
  return done;
}

MappedBytes SourceFile::mapAt(std::int64_t offset, std::int64_t count) {
  open();
  return mabrel::mapAt(file_, offset, count);
}

std::int64_t SourceFile::length() {
  open();
  std::error_code error;
  // Asked anew on each call and not kept, so two calls can differ if the file grows between them.
  const FileStatus status = statusOf(file_, error);
  if (error) fail(error, path_);
  return status.length;
}

}  // namespace mabrel

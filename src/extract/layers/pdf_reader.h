// libqpdf behind a header of the standard library only, for the PDF layer
// (pdf_layer.h): qpdf 11's headers do not compile as C++20 with clang and
// libstdc++ 12 (a vector of a class not yet complete), so the code that
// includes them is built as C++17 and speaks to the layer through this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mabrel::pdf {

class ReaderEvents {
 public:
  virtual ~ReaderEvents() = default;
  enum class Problem {
    Password,    // the file needs a user password
    Unopenable,  // qpdf cannot open it at all
    Damaged,     // opened as qpdf repaired it; `count` warnings
    Stream,      // the stream being read failed to decode
  };
  virtual void problem(Problem problem, std::int64_t count, const std::string& reason) = 0;
  // One stream named `name` begins; its decoded bytes follow through
  // bytes(), then end().
  virtual void begin(const std::string& name) = 0;
  // False stops the reading (the unpack limit).
  virtual bool bytes(const unsigned char* data, std::size_t size) = 0;
  virtual void end() = 0;
  virtual void pump() = 0;
};

// Reads every stream of the PDF at `path` into `events`, in object order.
void readStreams(const std::string& path, ReaderEvents& events);

}  // namespace mabrel::pdf

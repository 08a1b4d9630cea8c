// PictureVerifier: whether a candidate picture decodes cleanly, by decoding
// it with TurboJPEG at the smallest scale (which still decodes every
// coefficient, so damaged or spliced entropy data shows).
//
// A picture is Broken when the decoder fails or warns (corrupt data, a
// premature end, extraneous bytes, ...); Unchecked when it is of a kind the
// decoder cannot read (12-bit or 16-bit samples, lossless or hierarchical
// coding), or too large to hold for decoding; Whole otherwise.
#pragma once

#include <cstddef>
#include <string>

namespace mabrel {

struct Verification {
  enum class Verdict { Whole, Broken, Unchecked };
  Verdict verdict = Verdict::Whole;
  // For Broken and Unchecked: the decoder's words or the kind, in English.
  std::string reason;
};

class PictureVerifier {
 public:
  // Larger pictures are not decoded (Unchecked): holding them would take
  // more memory than the run may.
  static constexpr std::size_t kMaxPictureBytes = std::size_t{48} << 20;

  PictureVerifier();
  ~PictureVerifier();
  PictureVerifier(const PictureVerifier&) = delete;
  PictureVerifier& operator=(const PictureVerifier&) = delete;

  // One verifier decodes one picture at a time; use one per thread.
  Verification check(const unsigned char* data, std::size_t size);

  // About how much memory decoding the picture takes besides its bytes: a
  // progressive picture's coefficients are held whole (two bytes each);
  // other pictures decode a row of blocks at a time.
  static std::size_t decodingMemory(const unsigned char* data, std::size_t size);

 private:
  void* decoder_;
};

}  // namespace mabrel

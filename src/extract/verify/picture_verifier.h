// PictureVerifier: whether a candidate picture decodes cleanly, by decoding
// it with TurboJPEG at the smallest scale (which still decodes every
// coefficient, so damaged or spliced entropy data shows).
//
// A picture is Broken when the decoder fails or warns (corrupt data, a
// premature end, extraneous bytes, ...); Unchecked when it is of a kind the
// decoder cannot read (hierarchical coding; with TurboJPEG 2, 12-bit samples
// and lossless coding too), or past one of the bounds that keep decoding's memory and time
// small whatever a picture's header claims (its bytes, its pixels, its
// scans, the memory decoding it takes); Whole otherwise. A failed decoding
// never changes another picture's verdict.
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
  // Pictures past these are not decoded (Unchecked), the reason naming the
  // bound. Bytes: holding larger ones (besides a stream's own ring and the
  // writer's copy) would take more memory than the run may. Pixels:
  // 16384x16384, 16 MiB of pixels at an eighth of the size.
  // Scans: each scan of a progressive picture passes over all its blocks
  // again, so time grows with scans times pixels; libjpeg's encoders write
  // at most 100. Memory: the picture's bytes, its pixels and a progressive
  // picture's coefficients together, up to 8 megapixels of a progressive
  // 4:2:0 picture; so decoding one picture at a time never takes more than
  // VerifyingHost's default in-flight bytes.
  static constexpr std::size_t kMaxPictureBytes = std::size_t{12} << 20;
  static constexpr std::size_t kMaxPixels = std::size_t{1} << 28;
  static constexpr std::size_t kMaxScans = 100;
  static constexpr std::size_t kMaxDecodingMemory = std::size_t{24} << 20;
  // True when the decoder reads 12-bit and lossless pictures too (TurboJPEG
  // 3, which the build scripts build); false with TurboJPEG 2.
  static const bool kEveryPrecision;

  // The scale pictures are decoded at. Both decode every coefficient and
  // give the same verdicts; the smallest is the faster and takes far less
  // memory (mabrel-bench --only verify measures both), the full size is
  // there to be measured against.
  enum class Scale { Smallest, Full };

  explicit PictureVerifier(Scale scale = Scale::Smallest);

  // Each picture is decoded by a decoder of its own, so that no picture's
  // verdict depends on the ones checked before it.
  Verification check(const unsigned char* data, std::size_t size);

  // About how much memory decoding the picture takes besides its bytes (0
  // for a picture past the bounds, which is not decoded): the pixels at an eighth of the size, and a
  // progressive picture's coefficients, held whole (two bytes each); other
  // pictures decode a row of blocks at a time.
  static std::size_t decodingMemory(const unsigned char* data, std::size_t size);

  // The reason given for a picture of more than kMaxPictureBytes.
  static std::string tooLarge();

 private:
  Verification decode(void* decoder, const unsigned char* data, std::size_t size);
  static void* newDecoder();
  static void freeDecoder(void* decoder);

  Scale scale_;
};

}  // namespace mabrel

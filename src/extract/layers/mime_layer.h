// Mail and saved web pages: the parts of a MIME message (.eml), of every
// message of an mbox, and of an MHTML page (.mht, .mhtml), decoded.
//
// Bids on a stream that opens with a mail's head: an mbox's "From " line
// followed by header fields, or a header block naming MIME-Version,
// Received or a multipart Content-Type.
// Finds: every part whose transfer encoding is base64 or quoted-printable,
// at any depth of multipart and message/rfc822 nesting, decoded (a part in
// 7bit, 8bit or binary already lies raw in the stream, where the walk's scan
// sees it). Base64 decoding is lenient as mail readers are: characters
// outside the alphabet are skipped, padding inside a body starts a new run.
// Names: "#12/photo.jpg" in an mbox (the message's number from 1, then the
// part's name), "photo.jpg" in a single message. The part's name is the
// Content-Disposition's filename, else the Content-Type's name (both with
// RFC 2231 continuations and charsets and RFC 2047 encoded words decoded:
// UTF-8, US-ASCII and ISO-8859-1; names in other charsets count as absent),
// else the last segment of its Content-Location (MHTML); folders and '/'
// are dropped from a name. A part without one is "part N", N counting the
// message's leaf parts from 1.
// Bounds: lines are read through a 64 KiB buffer (a longer line goes through
// in pieces), a header block keeps at most 64 KiB of its fields, and
// multiparts nest at most 32 deep (deeper ones are read as a leaf); memory
// does not grow with the mail. Decoded bytes are counted against the unpack
// limit, which ends the look inside.
#pragma once

#include "extract/layers/layer.h"

namespace mabrel {

class MimeLayer final : public Layer {
 public:
  std::string_view name() const override { return "mail"; }
  int bid(std::string_view head) const override;
  void open(LayerInput& input, LayerContext& context, InnerVisitor& visitor) override;
};

}  // namespace mabrel

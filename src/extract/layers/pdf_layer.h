// PDFs opened with libqpdf: every stream with its filters undone, so that
// pictures inside compressed streams, object streams and encrypted files
// (an owner password only, RC4 or AES) reach the walk.
//
// Bids on "%PDF-" at the start (or within the first KiB, as some writers
// put junk before it). Opens the file itself (LayerInput::file()): qpdf
// needs random access.
// Finds: every stream of the file's cross-reference table (including the
// object streams, whose text holds the compressed objects), decoded with
// qpdf's generalized and specialized filters (Flate, LZW, ASCII85,
// ASCIIHex, RunLength, with their predictors). DCTDecode is left as it is:
// a DCT stream comes as the JPEG it holds, and a chain ending in DCTDecode
// ([/FlateDecode /DCTDecode]) has only the filters before it undone. A
// stream whose filters qpdf cannot undo (JBIG2, JPX, CCITT) comes raw
// (decrypted).
// Names: "obj N", or "obj N G" when the generation is not 0.
// Notes: a file qpdf had to repair gives what it recovered and one
// Unreadable note for the file ("" member, qpdf's first warning, the count of
// warnings); a stream whose decoding failed gives what was decoded before
// the failure and an Unreadable note; a file that needs a user password an
// Encrypted note; one qpdf cannot open at all an Unreadable note.
// Bounds: each decoded byte is counted against the unpack limit as qpdf
// writes it, and qpdf's work stops once the limit is reached. A stream is
// held in memory up to 16 MiB and beyond that in a temporary file (the
// system's, removed when the stream has been read).
// qpdf itself is reached through pdf_reader.h.
#pragma once

#include "extract/layers/layer.h"

namespace mabrel {

class PdfLayer final : public Layer {
 public:
  std::string_view name() const override { return "pdf"; }
  int bid(std::string_view head) const override;
  void open(LayerInput& input, LayerContext& context, InnerVisitor& visitor) override;
};

}  // namespace mabrel

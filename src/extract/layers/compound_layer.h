// CompoundLayer: the streams of a compound file (OLE2), each whole.
//
// A compound file (.doc, .ppt, .xls, Outlook's .msg, a folder's Thumbs.db) is
// a small file system: each stream is stored in sectors of 512 or 4096 bytes
// chained through an allocation table, in any order, so a picture in a
// document's stream lies in the file in pieces. This layer reads the file
// with libgsf and yields every stream as one.
//
// Finds: every stream of every storage. Two kinds get more:
// - a workbook (a stream named Workbook or Book at the top): besides the
//   stream itself, the data of its drawing group (the MSODRAWINGGROUP
//   records and the CONTINUE records after them, which hold the workbook's
//   pictures) with the record headers that cut it left out, so a picture
//   longer than one record comes whole;
// - a Thumbs.db (a stream named Catalog at the top): each thumbnail stream
//   without the small header in front of its JPEG, so it is yielded as the
//   JPEG it is, named by the picture it was made of as the Catalog lists it
//   ("IMG_0001.JPG"; by its stream's name where the Catalog has none).
//
// Names: the stream's path of storages inside, joined with '/'
// ("WordDocument", "Pictures", "_VBA_PROJECT_CUR/VBA/dir"), as libgsf gives
// them in UTF-8 (control characters such as the \x05 of
// "\x05SummaryInformation" kept); a workbook's drawings as
// "Workbook/drawings" (or "Book/drawings"); an entry with no name (damage)
// as #N, its place in its storage from 1.
//
// Bounds: every byte yielded (a stream's, a workbook's drawings') is counted
// against the unpack limit; storages deeper than kCompoundDepthLimit are not
// entered (a note says so). A stream or storage libgsf cannot open, or one
// whose reading fails, is noted (Unreadable) and the next one read.
#pragma once

#include "extract/layers/layer.h"

namespace mabrel {

inline constexpr int kCompoundDepthLimit = 32;

class CompoundLayer final : public Layer {
 public:
  std::string_view name() const override { return "compound"; }
  // 100 for the signature D0 CF 11 E0 A1 B1 1A E1 at the start, else 0.
  int bid(std::string_view head) const override;
  void open(LayerInput& input, LayerContext& context, InnerVisitor& visitor) override;
};

}  // namespace mabrel

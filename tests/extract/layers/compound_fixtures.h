// Compound files made in the tests with libgsf's own writer, and the
// contents Word, Excel and Windows put in them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mabrel::fixtures {

struct CompoundStream {
  std::string path;  // storages joined with '/': "ObjectPool/_1/Ole10Native"
  std::string bytes;
};

// A compound file holding `streams`, in that order, each storage made where a
// path first names it; sectors of `sectorSize` bytes (512 or 4096).
std::string makeCompound(const std::vector<CompoundStream>& streams, unsigned sectorSize = 512);

// `compound` with the sectors of its stream `name` (of 4096 bytes or more, so
// in the big sectors) stored last first, the allocation table's chain and the
// stream's first sector changed to match: the stream reads as before, but no
// piece of it longer than a sector lies in the file in order.
std::string reverseSectors(std::string compound, const std::string& name);

// The data of a drawing group as Office writes it (OfficeArtDggContainer):
// its drawing's block, then a store of one JPEG blip holding `jpeg`.
std::string drawingGroupHolding(const std::string& jpeg);

// A workbook stream as Excel writes it: BOF, a drawing group whose data
// (`drawingData`) is cut into records of 8224 bytes, the first an
// MSODRAWINGGROUP and the rest CONTINUE records, then EOF.
std::string workbookWithDrawingGroup(const std::string& drawingData);

// A Thumbs.db's Catalog listing `names` (the thumbnail's number, the name of
// the picture it was made of in UTF-8) as Windows XP writes it.
std::string thumbnailCatalog(const std::vector<std::pair<unsigned, std::string>>& names);

// One thumbnail stream of a Thumbs.db: a 12-byte header (its length, a
// count, the JPEG's size), then the JPEG.
std::string thumbnailStream(const std::string& jpeg);

}  // namespace mabrel::fixtures

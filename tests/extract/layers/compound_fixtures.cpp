/*
 * Builds, in memory, compound files and the streams that go into them. The functions that make
 * stream contents put the innermost bytes together first, because each enclosing record states the
 * length of its body before the body itself. Their results are plain strings, which a caller can
 * place in a CompoundStream for makeCompound to write through libgsf. reverseSectors then works on
 * a finished compound file and patches its bytes in place, with no help from libgsf. Numbers are
 * written byte by byte in little-endian order by shared helpers.
 */
#include "compound_fixtures.h"

#include <gsf/gsf.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

namespace mabrel::fixtures {
namespace {

std::uint32_t le32(const std::string& b, std::size_t at) {
  // Each byte goes through unsigned char first: where char is signed, a byte of 0x80 or more would
  // otherwise be sign-extended and set all the higher bits.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

void putLe32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

std::string le16Bytes(unsigned v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// The length field has 16 bits, so a body must stay below 65536 bytes.
std::string record(unsigned type, const std::string& body) {
  return le16Bytes(type) + le16Bytes(static_cast<unsigned>(body.size())) + body;
}

}  // namespace

std::string makeCompound(const std::vector<CompoundStream>& streams, unsigned sectorSize) {
  static std::once_flag initialised;
  std::call_once(initialised, gsf_init);
  GsfOutput* sink = gsf_output_memory_new();
  GsfOutfile* root = gsf_outfile_msole_new_full(sink, sectorSize, 64);
  std::map<std::string, GsfOutfile*> storages;  // by path; closed deepest first
  for (const auto& stream : streams) {
    GsfOutfile* parent = root;
    std::size_t from = 0;
    // Each slash ends one storage. "ObjectPool/_1/Ole10Native" looks up "ObjectPool", then
    // "ObjectPool/_1", and leaves "Ole10Native" as the stream's name. The map is keyed by the
    // whole prefix, so equal names under different parents stay apart.
    for (std::size_t slash; (slash = stream.path.find('/', from)) != std::string::npos;
         from = slash + 1) {
      const std::string path = stream.path.substr(0, slash);
      auto& storage = storages[path];
      if (!storage) {
        storage = GSF_OUTFILE(
            gsf_outfile_new_child(parent, stream.path.substr(from, slash - from).c_str(), TRUE));
      }
      parent = storage;
    }
    GsfOutput* child = gsf_outfile_new_child(parent, stream.path.substr(from).c_str(), FALSE);
    if (!gsf_output_write(child, stream.bytes.size(),
                          reinterpret_cast<const guint8*>(stream.bytes.data()))) {
      throw std::runtime_error("libgsf did not write " + stream.path);
    }
    gsf_output_close(child);
    g_object_unref(child);
  }
  // A path sorts before any longer path that begins with it, so walking the map backwards closes
  // every storage before its parent.
  for (auto it = storages.rbegin(); it != storages.rend(); ++it) {
    gsf_output_close(GSF_OUTPUT(it->second));
    g_object_unref(it->second);
  }
  gsf_output_close(GSF_OUTPUT(root));
  g_object_unref(root);
  // The bytes belong to the sink, so they are copied before it is released, and read only after
  // the root is closed, which completes the file.
  const auto* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink));
  std::string out(reinterpret_cast<const char*>(bytes),
                  static_cast<std::size_t>(gsf_output_size(sink)));
  g_object_unref(sink);
  return out;
}

std::string reverseSectors(std::string cfb, const std::string& name) {
  const unsigned shift = static_cast<unsigned char>(cfb[0x1E]) | static_cast<unsigned char>(cfb[0x1F]) << 8;
  const std::size_t sector = std::size_t{1} << shift;
  // The header takes up the first sector's room, so with 512-byte sectors sector 0 starts at 512
  // and sector 3 at 2048.
  const auto offset = [&](std::uint32_t s) { return (static_cast<std::size_t>(s) + 1) * sector; };
  const std::uint32_t fatSectors = le32(cfb, 0x2C);
  // The header has room for 109 table sector numbers from 0x4C on; further ones would lie in
  // sectors that this function doesn't read.
  if (fatSectors > 109) throw std::runtime_error("a fixture with an extended allocation table");
  std::vector<std::uint32_t> fatAt;
  std::vector<std::uint32_t> fat;
  for (std::uint32_t i = 0; i < fatSectors; ++i) {
    fatAt.push_back(le32(cfb, 0x4C + 4 * i));
    for (std::size_t at = 0; at < sector; at += 4) fat.push_back(le32(cfb, offset(fatAt.back()) + at));
  }
  const auto chain = [&](std::uint32_t first) {
    std::vector<std::uint32_t> sectors;
    // Values from 0xFFFFFFFA up are markers, not sector numbers, and end the walk. A number past
    // the table makes at() throw.
    for (std::uint32_t s = first; s < 0xFFFFFFFA; s = fat.at(s)) sectors.push_back(s);
    return sectors;
  };
  std::size_t entry = std::string::npos;
  for (const std::uint32_t s : chain(le32(cfb, 0x30))) {
    for (std::size_t at = offset(s); at < offset(s) + sector; at += 128) {
      const unsigned length = static_cast<unsigned char>(cfb[at + 64]);
      std::string ascii;
      // The stored length counts bytes of UTF-16 including the closing zero: a two-letter name has
      // length 6, and the loop takes the bytes at 0 and 2. Only the entry's own name is compared,
      // without its storages; if several match, the last one is used.
      for (unsigned i = 0; i + 2 < length; i += 2) ascii += cfb[at + i];
      if (ascii == name) entry = at;
    }
  }
  if (entry == std::string::npos) throw std::runtime_error("no stream " + name);
  // Shorter streams are chained through a separate table of small sectors, so their first sector
  // number would mean nothing in `fat`.
  if (le32(cfb, entry + 120) < 4096) throw std::runtime_error(name + " is in the mini stream");
  const std::vector<std::uint32_t> sectors = chain(le32(cfb, entry + 116));
  // All blocks are copied out first, since the loop below overwrites sectors whose contents are
  // still needed.
  std::vector<std::string> blocks;
  for (const std::uint32_t s : sectors) blocks.push_back(cfb.substr(offset(s), sector));
  const std::size_t k = sectors.size();
  // With sectors 5, 6, 7, block 0 moves to 7, block 1 to 6 and block 2 to 5; the chain becomes 7,
  // 6, 5, end, and the entry's first sector becomes 7.
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint32_t at = sectors[k - 1 - i];  // where block i now lies
    cfb.replace(offset(at), sector, blocks[i]);
    fat[at] = i + 1 < k ? sectors[k - 2 - i] : 0xFFFFFFFE;
  }
  putLe32(cfb, entry + 116, sectors[k - 1]);
  const std::size_t perSector = sector / 4;
  for (std::size_t i = 0; i < fatAt.size(); ++i) {
    for (std::size_t j = 0; j < perSector; ++j) putLe32(cfb, offset(fatAt[i]) + 4 * j, fat[i * perSector + j]);
  }
  return cfb;
}

namespace {
std::string le32Bytes(std::uint32_t v) {
  std::string b(4, '\0');
  putLe32(b, 0, v);
  return b;
}
// An OfficeArt record: version and instance, type, length, body.
std::string officeArt(unsigned version, unsigned instance, unsigned type, const std::string& body) {
  // The version fills the low 4 bits and the instance the 12 above: version 2 with instance 5
  // gives 0x52. The length leaves out this 8-byte header.
  return le16Bytes(version | instance << 4) + le16Bytes(type) +
         le32Bytes(static_cast<std::uint32_t>(body.size())) + body;
}
}  // namespace

std::string drawingGroupHolding(const std::string& jpeg) {
  const std::string blip = officeArt(0, 0x46A, 0xF01D, std::string(16, '\x5A') + '\xFF' + jpeg);
  // The size stored here is that of the whole blip record, header included: a JPEG of 1000 bytes
  // gives 8 + 16 + 1 + 1000 = 1025.
  const std::string fbse = officeArt(2, 5, 0xF007,
                                     std::string("\x05\x05", 2) + std::string(16, '\x5A') +
                                         le16Bytes(0xFF) + le32Bytes(static_cast<std::uint32_t>(blip.size())) +
                                         le32Bytes(1) + le32Bytes(0) + le32Bytes(0) + blip);
  const std::string fdgg = officeArt(0, 0, 0xF006, le32Bytes(1026) + le32Bytes(2) + le32Bytes(2) + le32Bytes(1) +
                                                       le32Bytes(1) + le32Bytes(2));
  return officeArt(0xF, 0, 0xF000, fdgg + officeArt(0xF, 1, 0xF001, fbse));
}

std::string workbookWithDrawingGroup(const std::string& drawingData) {
  // BOF of a BIFF8 workbook globals substream.
  std::string out = record(0x0809, std::string("\x00\x06\x05\x00\xAF\x18\xCD\x07\xC9\x00\x01\x00\x06\x04\x00\x00", 16));
  out += record(0x0042, le16Bytes(1200));  // CODEPAGE
  constexpr std::size_t kRecordData = 8224;
  // Data of 20000 bytes becomes records of 8224, 8224 and 3552 bytes, so a picture crossing a cut
  // has a 4-byte record header in its midst. Empty data gives no record at all.
  for (std::size_t at = 0; at < drawingData.size(); at += kRecordData) {
    out += record(at == 0 ? 0x00EB : 0x003C, drawingData.substr(at, kRecordData));
  }
  out += record(0x0085, std::string(8, '\x01'));  // BOUNDSHEET, then EOF
  return out + record(0x000A, "");
}

std::string thumbnailCatalog(const std::vector<std::pair<unsigned, std::string>>& names) {
  std::string out = le16Bytes(16) + le16Bytes(7) + le32Bytes(static_cast<std::uint32_t>(names.size())) +
                    le32Bytes(96) + le32Bytes(96);
  for (const auto& [number, name] : names) {
    // Receives the count of 16-bit units without the closing zero, hence the doubling for bytes.
    glong units = 0;
    gunichar2* utf16 = g_utf8_to_utf16(name.c_str(), -1, nullptr, &units, nullptr);
    std::string encoded(reinterpret_cast<const char*>(utf16), static_cast<std::size_t>(units) * 2);
    g_free(utf16);
    encoded += std::string(4, '\0');  // the zero, and the padding Windows writes after it
    // The entry's length includes its own field and the other fixed ones: "a.jpg" takes 10 bytes
    // plus 4 zeros, so the entry states 30.
    out += le32Bytes(static_cast<std::uint32_t>(16 + encoded.size())) + le32Bytes(number) +
           std::string(8, '\x11') + encoded;
  }
  return out;
}

std::string thumbnailStream(const std::string& jpeg) {
  std::string header(12, '\0');
  putLe32(header, 0, 12);
  putLe32(header, 4, 1);
  putLe32(header, 8, static_cast<std::uint32_t>(jpeg.size()));
  return header + jpeg;
}

}  // namespace mabrel::fixtures

#include "archive_fixtures.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace mabrel::fixtures {

const KindCase kKinds[12] = {
    {Kind::ZipDeflated, "zip"}, {Kind::ZipStored, "stored.zip"}, {Kind::SevenZip, "7z"},
    {Kind::Tar, "tar"},         {Kind::TarGz, "tar.gz"},         {Kind::TarXz, "tar.xz"},
    {Kind::TarBz2, "tar.bz2"},  {Kind::TarZstd, "tar.zst"},      {Kind::Cpio, "cpio"},
    {Kind::Iso9660, "iso"},     {Kind::Gzip, "jpg.gz"},          {Kind::Xz, "jpg.xz"},
};

namespace {

void check(archive* a, int r) {
  if (r < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
}

la_ssize_t append(archive*, void* data, const void* buffer, size_t n) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), n);
  return static_cast<la_ssize_t>(n);
}

struct Writer {
  std::unique_ptr<archive, decltype(&archive_write_free)> a{archive_write_new(),
                                                            archive_write_free};
  std::string out;
  void open() {
    // Whole blocks of tar padding would only lengthen the fixtures.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    check(a.get(), archive_write_open(a.get(), &out, nullptr, append, nullptr));
  }
  void add(const std::string& name, const std::string& bytes, bool utf8 = false) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    if (utf8) {
      archive_entry_set_pathname_utf8(e.get(), name.c_str());
    } else {
      archive_entry_set_pathname(e.get(), name.c_str());
    }
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(bytes.size()));
    check(a.get(), archive_write_header(a.get(), e.get()));
    if (!bytes.empty()) archive_write_data(a.get(), bytes.data(), bytes.size());
    check(a.get(), archive_write_finish_entry(a.get()));
  }
  std::string close() {
    check(a.get(), archive_write_close(a.get()));
    return out;
  }
};

std::uint16_t le16(const std::string& z, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(z[at]) |
                                    static_cast<unsigned char>(z[at + 1]) << 8);
}

std::uint32_t le32(const std::string& z, std::size_t at) {
  return le16(z, at) | static_cast<std::uint32_t>(le16(z, at + 2)) << 16;
}

// Sets zip's UTF-8 flag (bit 11 of the general purpose flags) on every
// member, in the central directory and the local headers. libarchive's
// writer sets it itself only where the names can be had in the locale's
// narrow form, which on Windows they cannot (and it fails there).
void markNamesUtf8(std::string& zip) {
  const std::size_t end = zip.rfind("PK\x05\x06");
  if (end == std::string::npos) throw std::runtime_error("no end of central directory");
  const std::uint16_t count = le16(zip, end + 10);
  std::size_t at = le32(zip, end + 16);
  for (std::uint16_t i = 0; i < count; ++i) {
    if (zip.compare(at, 4, "PK\x01\x02") != 0) throw std::runtime_error("no central header");
    zip[at + 9] = static_cast<char>(zip[at + 9] | 0x08);
    const std::size_t local = le32(zip, at + 42);
    zip[local + 7] = static_cast<char>(zip[local + 7] | 0x08);
    at += 46 + le16(zip, at + 28) + le16(zip, at + 30) + le16(zip, at + 32);
  }
}

}  // namespace

std::string makeArchive(Kind kind, const std::vector<Member>& members, Names names) {
  Writer w;
  archive* a = w.a.get();
  const bool zip = kind == Kind::ZipDeflated || kind == Kind::ZipStored;
  // zip takes the names' bytes, marked afterwards.
  const bool utf8 = names == Names::Utf8 && !zip;
  switch (kind) {
    case Kind::ZipDeflated:
    case Kind::ZipStored:
      check(a, archive_write_set_format_zip(a));
      check(a, archive_write_set_options(a, kind == Kind::ZipStored ? "zip:compression=store"
                                                                    : "zip:compression=deflate"));
      break;
    case Kind::SevenZip:
      check(a, archive_write_set_format_7zip(a));
      break;
    case Kind::Tar:
    case Kind::TarGz:
    case Kind::TarXz:
    case Kind::TarBz2:
    case Kind::TarZstd:
      check(a, archive_write_set_format_pax_restricted(a));
      if (kind == Kind::TarGz) check(a, archive_write_add_filter_gzip(a));
      if (kind == Kind::TarXz) check(a, archive_write_add_filter_xz(a));
      if (kind == Kind::TarBz2) check(a, archive_write_add_filter_bzip2(a));
      if (kind == Kind::TarZstd) check(a, archive_write_add_filter_zstd(a));
      break;
    case Kind::Cpio:
      check(a, archive_write_set_format_cpio_newc(a));
      break;
    case Kind::Iso9660:
      check(a, archive_write_set_format_iso9660(a));
      break;
    case Kind::Gzip:
    case Kind::Xz:
      check(a, archive_write_set_format_raw(a));
      check(a,
            kind == Kind::Gzip ? archive_write_add_filter_gzip(a) : archive_write_add_filter_xz(a));
      break;
  }
  bool encrypted = false;
  for (const Member& m : members) encrypted = encrypted || m.encrypted;
  if (encrypted) {
    check(a, archive_write_set_options(a, "zip:encryption=zipcrypt"));
    check(a, archive_write_set_passphrase(a, "secret"));
  }
  w.open();
  for (const Member& m : members) {
    w.add(m.name, m.bytes, utf8);
    if (kind == Kind::Gzip || kind == Kind::Xz) break;
  }
  std::string out = w.close();
  if (zip && names == Names::Utf8) markNamesUtf8(out);
  return out;
}

std::string gzipOfRepeats(std::int64_t bytes, char byte) {
  Writer w;
  archive* a = w.a.get();
  check(a, archive_write_set_format_raw(a));
  check(a, archive_write_add_filter_gzip(a));
  check(a, archive_write_set_options(a, "gzip:compression-level=9"));
  w.open();
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                  archive_entry_free);
  archive_entry_set_pathname(e.get(), "repeats");
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_size(e.get(), bytes);
  check(a, archive_write_header(a, e.get()));
  const std::string block(1 << 20, byte);
  for (std::int64_t done = 0; done < bytes; done += static_cast<std::int64_t>(block.size())) {
    archive_write_data(a, block.data(), block.size());
  }
  return w.close();
}

}  // namespace mabrel::fixtures

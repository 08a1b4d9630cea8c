// Archives and compressed streams made in the tests with libarchive's writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mabrel::fixtures {

struct Member {
  std::string name;
  std::string bytes;
  // Zip only: any member so marked encrypts the whole archive (traditional
  // PKWARE); put such an archive inside another to mix.
  bool encrypted = false;
};

enum class Kind {
  ZipDeflated,
  ZipStored,
  SevenZip,
  Tar,
  TarGz,
  TarXz,
  TarBz2,
  TarZstd,
  Cpio,
  Iso9660,
  Gzip,
  Xz
};

struct KindCase {
  Kind kind;
  const char* name;  // as a file name's ending: "zip", "tar.gz", ...
};
extern const KindCase kKinds[12];

// How the members' names are stored.
enum class Names {
  // The names' bytes as they are, not marked as any character set (zip
  // without its UTF-8 flag, tar's own name fields): how an archive made
  // under another code page holds them.
  Bytes,
  // UTF-8, marked so: zip's UTF-8 flag; pax records for tar (which
  // libarchive's writer cannot write in the C locale for names outside
  // Latin-1 on Windows, nor 7z's UTF-16 names outside ASCII anywhere).
  Utf8
};

// An archive of `members`; Gzip and Xz hold the first member alone.
std::string makeArchive(Kind kind, const std::vector<Member>& members, Names names = Names::Bytes);

// A gzip stream of `bytes` times `byte`, written a block at a time. (Not
// zeros: libarchive reads those as an empty tar archive.)
std::string gzipOfRepeats(std::int64_t bytes, char byte);

}  // namespace mabrel::fixtures

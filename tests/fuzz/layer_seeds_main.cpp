// Writes the seeds of the layers' fuzz targets with the formats' own tools:
// small databases by the sqlite3 shell (pages of 512 bytes, a picture over
// several overflow pages, a table WITHOUT ROWID), compound files by libgsf's
// writer (a document's streams, a workbook's drawing group, a Thumbs.db),
// and images by mkfs.vfat with mtools (a file kept, one deleted) and by
// mkfs.ext4 -d. Run once by hand and keep the files:
//
//   layer_fuzz_seeds tests/fuzz/corpus
//
// (each layer's seeds in a folder of its own: sqlite, compound, filesystem).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/jpeg_fixtures.h"
#include "testing/temp_dir.h"
#ifdef MABREL_SEEDS_COMPOUND
#include "compound_fixtures.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace mabrel::fixtures;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: layer_fuzz_seeds FOLDER\n");
    return 2;
  }
  const fs::path corpus = argv[1];
  const TempDir work;
  const std::string a = makeLaidOutPicture(Layout::Baseline, 1, 1200);
  const std::string b = makeLaidOutPicture(Layout::ExifThumbnail, 2, 60);
  writeFile(work / "a.jpg", a);
  writeFile(work / "b.jpg", b);

  fs::create_directories(corpus / "sqlite");
  const struct {
    const char* name;
    const char* sql;
  } databases[] = {
      {"rowid.db",
       "PRAGMA page_size = 512; CREATE TABLE t(id INTEGER PRIMARY KEY, data BLOB);"
       "INSERT INTO t VALUES (3, readfile('a.jpg'));"},
      {"keyed.db",
       "PRAGMA page_size = 512; CREATE TABLE k(k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID;"
       "INSERT INTO k VALUES ('x', readfile('b.jpg'));"},
  };
  for (const auto& d : databases) {
    run("cd " + quoted(work.path()) + " && sqlite3 " + d.name + " \"" + d.sql + "\"");
    fs::copy_file(work / d.name, corpus / "sqlite" / d.name, fs::copy_options::overwrite_existing);
  }

#ifdef MABREL_SEEDS_COMPOUND
  fs::create_directories(corpus / "compound");
  writeFile(corpus / "compound" / "document.doc",
            makeCompound({{"WordDocument", a}, {"ObjectPool/_1/\x01Ole10Native", b}}));
  writeFile(corpus / "compound" / "workbook.xls",
            makeCompound({{"Workbook", workbookWithDrawingGroup(drawingGroupHolding(b))}}));
  writeFile(corpus / "compound" / "Thumbs.db",
            makeCompound({{"Catalog", thumbnailCatalog({{1, "IMG_0001.JPG"}})},
                          {"1", thumbnailStream(b)}}));
#endif

  fs::create_directories(corpus / "filesystem");
  const fs::path fat = work / "card.img";
  run("mkfs.vfat -C -s 1 " + quoted(fat) + " 64 >/dev/null");
  run("mcopy -i " + quoted(fat) + " " + quoted(work / "b.jpg") + " ::KEPT.JPG");
  run("mcopy -i " + quoted(fat) + " " + quoted(work / "b.jpg") + " ::GONE.JPG");
  run("mdel -i " + quoted(fat) + " ::GONE.JPG");
  fs::copy_file(fat, corpus / "filesystem" / "card.fat", fs::copy_options::overwrite_existing);
  fs::create_directories(work / "tree/d");
  writeFile(work / "tree/d/b.jpg", b);
  const fs::path ext = work / "tree.ext";
  run("mkfs.ext4 -q -F -b 1024 -N 16 -O ^has_journal -d " + quoted(work / "tree") + " " +
      quoted(ext) + " 128k");
  fs::copy_file(ext, corpus / "filesystem" / "tree.ext", fs::copy_options::overwrite_existing);
  return 0;
}

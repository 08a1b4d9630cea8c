/*
 * Turns the build's MABREL_HAVE_ macros into the layers and probes the walk uses, and into the
 * list of kinds to report as left out. Both functions test the same macros, so a guard changed in
 * one must change in the other.
 */
#include "extract/layers/layer_set.h"

#include <memory>

#include "extract/layers/base64_probe.h"
#include "extract/layers/mime_layer.h"
#ifdef MABREL_HAVE_ARCHIVES
#include "extract/archive/archive_layer.h"
#endif
#ifdef MABREL_HAVE_ZLIB
#include "extract/layers/zlib_probe.h"
#endif
#ifdef MABREL_HAVE_PDF
#include "extract/layers/pdf_layer.h"
#endif
#ifdef MABREL_HAVE_SQLITE
#include "extract/layers/sqlite_layer.h"
#endif
#ifdef MABREL_HAVE_COMPOUND
#include "extract/layers/compound_layer.h"
#endif
#ifdef MABREL_HAVE_FILESYSTEM
#include "extract/layers/filesystem_layer.h"
#endif

namespace mabrel {

// On equal bids the layer pushed first wins, since the walk replaces its choice only on a strictly
// higher bid.
LayerSet buildLayerSet() {
  LayerSet set;
#ifdef MABREL_HAVE_ARCHIVES
  set.layers.push_back(std::make_unique<ArchiveLayer>());
#endif
  set.layers.push_back(std::make_unique<MimeLayer>());
#ifdef MABREL_HAVE_PDF
  set.layers.push_back(std::make_unique<PdfLayer>());
#endif
#ifdef MABREL_HAVE_SQLITE
  set.layers.push_back(std::make_unique<SqliteLayer>());
#endif
#ifdef MABREL_HAVE_COMPOUND
  set.layers.push_back(std::make_unique<CompoundLayer>());
#endif
#ifdef MABREL_HAVE_FILESYSTEM
  set.layers.push_back(std::make_unique<FileSystemLayer>());
#endif
  // Finds at the same offset are walked in this order: base64's at 4096 before zlib's at 4096.
  set.probes.push_back(std::make_unique<Base64ProbeLayer>());
#ifdef MABREL_HAVE_ZLIB
  set.probes.push_back(std::make_unique<ZlibProbeLayer>());
#endif
  return set;
}

// The views point at string literals, so they outlive the returned vector.
std::vector<LayerLeftOut> layersLeftOut() {
  std::vector<LayerLeftOut> out;
#ifndef MABREL_HAVE_PDF
  out.push_back({{"PDFs", "PDF"}, "libqpdf"});
#endif
#ifndef MABREL_HAVE_SQLITE
  out.push_back({{"SQLite databases", "SQLite のデータベース"}, "SQLite"});
#endif
#ifndef MABREL_HAVE_COMPOUND
  out.push_back({{"compound files", "複合ファイル"}, "libgsf"});
#endif
#ifndef MABREL_HAVE_FILESYSTEM
  out.push_back({{"file-system images", "ディスクイメージ"}, "The Sleuth Kit"});
#endif
  return out;
}

}  // namespace mabrel

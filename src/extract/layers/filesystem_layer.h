// FileSystemLayer: the files of a file-system image, each whole.
//
// A card's or a stick's image, or a whole disk's, holds its files in
// clusters the file system chains in any order: a photo written while
// another was, or into the holes deleted files left, lies in the image in
// pieces. This layer reads the image's file systems with The Sleuth Kit
// (FAT, exFAT, NTFS, ext2/3/4, HFS+, ISO 9660 and the others it knows), on
// the whole image or, through its volume system, in each partition of an
// MBR or GPT table, and yields every regular file as one stream.
//
// Finds: every regular file a directory names, and every deleted one whose
// directory entry is still there and whose metadata is not given to another
// file since (on FAT, the entry names the first cluster and the size, and
// the file is taken to go on from there), as far as its clusters are still
// free: those another file holds now are not read as the deleted one's.
// Not: directories, links, devices, The Sleuth Kit's virtual files ($MBR,
// $FAT1, the orphan folder), NTFS's own metadata files ($MFT, ...), empty
// files; a file linked under several names comes once.
//
// Names: the file's path in its file system ("DCIM/100CANON/IMG_0001.JPG");
// a deleted file's with "~deleted~/" before its own name
// ("DCIM/100CANON/~deleted~/_MG_0002.JPG": FAT keeps no first letter of a
// deleted short name, The Sleuth Kit shows '_'; a long name is kept whole);
// in a partitioned image, "pN/" before each, N counting the table's
// allocated partitions from 1 in their order on the disk ("p2/DCIM/...").
//
// Reading: The Sleuth Kit tells where a file's blocks lie; runs of
// consecutive blocks are read from the image itself in pieces of 256 KiB
// (its own read goes a block at a time, several times slower). A file whose
// data is not plain blocks (NTFS's resident and compressed files) is read
// by The Sleuth Kit.
//
// Bounds: every byte read of a file is counted against the unpack limit;
// The Sleuth Kit's cache of the image is its own few MiB. A file or folder
// claiming more bytes than its file system has (or than the image holds of
// it), sparse or damaged, is not read (The Sleuth Kit would map its blocks
// for hours), nor a folder 64 deep, each with a note (none for a deleted
// one). A partition with no file system it knows, and a file whose reading
// fails, are noted (Unreadable) and the next read; a deleted file yields
// what can be read of it, unnoted.
#pragma once

#include "extract/layers/layer.h"

namespace mabrel {

class FileSystemLayer final : public Layer {
 public:
  std::string_view name() const override { return "filesystem"; }
  // On the signatures: NTFS's and exFAT's names at 3 and GPT's "EFI PART" at
  // 512 (95), a FAT boot sector (55 AA at 510 with a FAT BPB, 90), ext's
  // superblock magic at 1080 (80), HFS+'s at 1024 (70), an MBR whose four
  // entries are well formed (60), ISO 9660's "CD001" at 32769 (40: an
  // archive reader takes an ISO as a stream, with no copy); else 0.
  int bid(std::string_view head) const override;
  void open(LayerInput& input, LayerContext& context, InnerVisitor& visitor) override;
  // A picture on a card's image is named by its path ("DCIM/100CANON/
  // IMG_0001.JPG"), not by where the raw scan found it.
  bool namesWhatItHolds() const override { return true; }
};

}  // namespace mabrel

// Note: one thing a run found besides the pictures it wrote, as data.
//
// Every rule, check and layer tells what it could not take (an incomplete or
// broken picture, a kind written unchecked, an encrypted or unreadable
// member, where a damaged stream's reading stopped, a limit reached) as a
// Note. The run's summary carries them in the order they arose; each front
// end turns them into text in one place (the console escaping each field for
// a terminal, the window escaping controls and bidirectional overrides), so
// no front end ever parses a text another part made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mabrel {

struct Note {
  enum class Kind {
    Incomplete,   // a picture begins at `offset` but could not be found whole
    Broken,       // a picture found whole that does not decode; not written
    Unchecked,    // written without decoding; `reason` names the kind or the bound
    Encrypted,    // a member that cannot be read without a password
    Unreadable,   // a member whose data could not be read; `reason` says why
    Stopped,      // the reading of a container stopped after `member` ("" before any)
    UnpackLimit,  // the unpack limit ended the look inside; `count` bytes unpacked
    DepthLimit,   // `member` holds more levels than the walk opens
  };
  Kind kind = Kind::Incomplete;
  // Where: the path of the stream inside the source, its parts joined with
  // '/' ("a.zip/b.tar/c.jpg", "mail.mbox/#3/photo.jpg"); "" for the source's
  // own bytes.
  std::string member = {};
  // Of the picture in `member` (or in the source's bytes), from 0; -1 where
  // the note concerns no single place.
  std::int64_t offset = -1;
  // How many things this note stands for (1 for most; bytes for UnpackLimit).
  std::int64_t count = 1;
  // The library's or the check's own words, or the kind of an unchecked
  // picture ("12-bit samples"); may be empty.
  std::string reason = {};

  friend bool operator==(const Note&, const Note&) = default;
};

using Notes = std::vector<Note>;

}  // namespace mabrel

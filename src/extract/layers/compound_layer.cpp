/*
 * Opens a compound file through libgsf and hands its streams one by one to the visitor. open()
 * sets libgsf up on first use and opens the file, then Walker goes down the storages, wrapping
 * what it finds in a GsfStream or a DrawingGroupStream. Both charge the context before they read
 * and simply end short when the limit or a failed read stops them. Walker therefore asks for the
 * cause once the visitor has returned: the limit ends the whole walk, passed up as false, while a
 * failed read becomes a note and the walk goes on.
 */
#include "extract/layers/compound_layer.h"

#include <gsf/gsf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mabrel {
namespace {

constexpr std::string_view kSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
// The most GsfStream asks for at once: with enough bytes left, a read of 150000 is charged and
// read as 65536, 65536 and 18928.
constexpr std::size_t kPiece = 64 * 1024;

// BIFF record types of a workbook's drawing group.
constexpr unsigned kMsoDrawingGroup = 0x00EB;
// The type alone does not say which record is being continued, so whoever meets one must remember
// what came before it.
constexpr unsigned kContinue = 0x003C;

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

struct FreeError {
  void operator()(GError* e) const { g_error_free(e); }
};

// Takes ownership of `error`, which may be null; the text is copied before `owned` frees it on
// return.
std::string message(GError* error, const char* otherwise) {
  const std::unique_ptr<GError, FreeError> owned(error);
  return error && error->message ? std::string(error->message) : std::string(otherwise);
}

// Reads a GsfInput from where it stands, each piece counted against the
// unpack limit; a failed read or the limit ends it, open() sees which.
class GsfStream final : public ByteStream {
 public:
  // Borrows the input: the caller positions it first and keeps it alive as long as the stream.
  GsfStream(GsfInput* input, LayerContext& context) : input_(input), context_(context) {}
  std::size_t read(char* dst, std::size_t n) override {
    std::size_t out = 0;
    while (out < n && !limit_ && !failed_) {
      // Clamped at zero, since a negative remainder cast to size_t would become a huge count.
      const auto left = static_cast<std::size_t>(std::max<gsf_off_t>(gsf_input_remaining(input_), 0));
      const std::size_t take = std::min({n - out, left, kPiece});
      if (take == 0) break;
      // Charged before the read, so a refused piece is never fetched. Both flags stay set, and
      // later calls return 0.
      if (!context_.unpacked(static_cast<std::int64_t>(take))) {
        limit_ = true;
        break;
      }
      if (!gsf_input_read(input_, take, reinterpret_cast<guint8*>(dst + out))) {
        failed_ = true;
        break;
      }
      out += take;
    }
    return out;
  }
  bool limitReached() const { return limit_; }
  bool failed() const { return failed_; }

 private:
  GsfInput* input_;
  LayerContext& context_;
  bool limit_ = false;
  bool failed_ = false;
};

unsigned le16(const guint8* p) { return p[0] | static_cast<unsigned>(p[1]) << 8; }

// The payloads of a workbook's drawing-group records joined: each
// MSODRAWINGGROUP record and the CONTINUE records that follow one, without
// their four-byte headers; every other record skipped.
class DrawingGroupStream final : public ByteStream {
 public:
  DrawingGroupStream(GsfInput* input, LayerContext& context) : input_(input), context_(context) {}

  // Whether the stream from its start holds a drawing-group record at all,
  // and the size of their payloads.
  static std::int64_t payloadSize(GsfInput* input) {
    // Sums the lengths the headers state. For a group record of 8224 bytes, a CONTINUE of 100,
    // another type, then a CONTINUE of 50, the result is 8324: the other type cleared inGroup, so
    // the last one is not counted.
    std::int64_t size = 0;
    bool inGroup = false;
    gsf_input_seek(input, 0, G_SEEK_SET);
    guint8 header[4];
    while (gsf_input_read(input, 4, header)) {
      const unsigned type = le16(header);
      const unsigned length = le16(header + 2);
      inGroup = type == kMsoDrawingGroup || (type == kContinue && inGroup);
      if (inGroup) size += length;
      if (gsf_input_seek(input, length, G_SEEK_CUR)) break;  // TRUE on failure
    }
    // Rewound because read() expects to start on a record header.
    gsf_input_seek(input, 0, G_SEEK_SET);
    return size;
  }

  std::size_t read(char* dst, std::size_t n) override {
    std::size_t out = 0;
    while (out < n && !limit_ && !failed_) {
      // left_ outlives the call, so a read may stop inside a payload and the next resumes there.
      // With payloads of 8224 and 5000 bytes, a read of 10000 takes 8224 and 1776, leaving 3224.
      if (left_ == 0 && !nextPayload()) break;
      const std::size_t take = std::min<std::size_t>(n - out, left_);
      if (!context_.unpacked(static_cast<std::int64_t>(take))) {
        limit_ = true;
        break;
      }
      if (!gsf_input_read(input_, take, reinterpret_cast<guint8*>(dst + out))) {
        failed_ = true;
        break;
      }
      left_ -= take;
      out += take;
    }
    return out;
  }
  bool limitReached() const { return limit_; }
  bool failed() const { return failed_; }

 private:
  // Moves to the next payload that counts, leaving the input on its first byte. The choice of
  // records must match payloadSize(), or the size announced to the visitor would no longer fit the
  // bytes.
  bool nextPayload() {
    guint8 header[4];
    while (gsf_input_read(input_, 4, header)) {
      const unsigned type = le16(header);
      const unsigned length = le16(header + 2);
      inGroup_ = type == kMsoDrawingGroup || (type == kContinue && inGroup_);
      // An empty group record still sets inGroup_ for the CONTINUEs after it, but is passed over,
      // as read() would otherwise ask for zero bytes.
      if (inGroup_ && length > 0) {
        left_ = length;
        return true;
      }
      if (gsf_input_seek(input_, length, G_SEEK_CUR)) return false;
    }
    return false;
  }

  GsfInput* input_;
  LayerContext& context_;
  std::size_t left_ = 0;
  bool inGroup_ = false;
  bool limit_ = false;
  bool failed_ = false;
};

// Where a thumbnail's JPEG begins in a Thumbs.db stream: its header gives
// its own length first (12 bytes in most, 24 in some); 0 when what follows
// is no JPEG.
gsf_off_t thumbnailStart(GsfInput* input) {
  guint8 head[72];
  const auto size = gsf_input_size(input);
  const auto have = static_cast<std::size_t>(std::min<gsf_off_t>(size, sizeof head));
  if (have < 8 || !gsf_input_read(input, have, head)) {
    gsf_input_seek(input, 0, G_SEEK_SET);
    return 0;
  }
  gsf_input_seek(input, 0, G_SEEK_SET);
  // Little-endian: 0C 00 00 00 gives 12, so FF D8 FF must stand at bytes 12 to 14. The bound on
  // `length` is tested before it is used as an index.
  const std::size_t length = head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::size_t>(head[3]) << 24;
  if (length >= 8 && length + 3 <= have && head[length] == 0xFF && head[length + 1] == 0xD8 &&
      head[length + 2] == 0xFF) {
    return static_cast<gsf_off_t>(length);
  }
  return 0;
}

// A Thumbs.db's Catalog: for each thumbnail, its number and the name of the
// picture it was made of. The thumbnail's stream is named by the number's
// decimal digits last first ("21" for 12). Entries: their length, the
// number, a time, then the name in UTF-16 ending with a zero.
std::map<std::string, std::string> catalogNames(GsfInput* catalog) {
  std::map<std::string, std::string> names;
  const auto size = gsf_input_size(catalog);
  if (size < 16 || size > (16 << 20)) return names;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!gsf_input_read(catalog, bytes.size(), reinterpret_cast<guint8*>(bytes.data()))) return names;
  gsf_input_seek(catalog, 0, G_SEEK_SET);
  const auto u8 = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  const auto u32 = [&](std::size_t at) {
    return u8(at) | u8(at + 1) << 8 | u8(at + 2) << 16 | static_cast<std::uint32_t>(u8(at + 3)) << 24;
  };
  // The first two bytes give the offset of the first entry. The loop condition keeps an entry's
  // fixed 16 bytes inside the buffer and the subtraction below from wrapping.
  for (std::size_t at = u8(0) | u8(1) << 8; at + 16 <= bytes.size();) {
    const std::uint32_t length = u32(at);
    // A length under 16 cannot hold the fixed part, and zero would keep the loop in place for
    // ever.
    if (length < 16 || length > bytes.size() - at) break;
    std::string digits = std::to_string(u32(at + 4));
    std::reverse(digits.begin(), digits.end());
    std::vector<gunichar2> name;
    for (std::size_t c = at + 16; c + 1 < at + length; c += 2) {
      const auto unit = static_cast<gunichar2>(u8(c) | u8(c + 1) << 8);
      if (unit == 0) break;
      name.push_back(unit);
    }
    gchar* utf8 = g_utf16_to_utf8(name.data(), static_cast<glong>(name.size()), nullptr, nullptr, nullptr);
    // Invalid UTF-16 gives null and is left out, as is a name with '/', which would read as a
    // storage path. The thumbnail then keeps its stream's name.
    if (utf8 && *utf8 && !std::strchr(utf8, '/')) names[digits] = utf8;
    g_free(utf8);
    at += length;
  }
  return names;
}

class Walker {
 public:
  Walker(LayerContext& context, InnerVisitor& visitor) : context_(context), visitor_(visitor) {}

  // False once the unpack limit stopped the walk.
  bool walk(GsfInfile* storage, const std::string& prefix, int depth) {
    const int count = gsf_infile_num_children(storage);
    const bool top = depth == 0;
    bool thumbs = false;
    std::map<std::string, std::string> thumbnailNames;
    // A pass of its own, because the Catalog may come after thumbnails that need its names.
    // `thumbs` is set even if the Catalog cannot be opened, so headers are still skipped.
    if (top) {
      for (int i = 0; i < count; ++i) {
        const char* name = gsf_infile_name_by_index(storage, i);
        if (!name || std::strcmp(name, "Catalog") != 0) continue;
        thumbs = true;
        if (const Ref<GsfInput> catalog(gsf_infile_child_by_index(storage, i)); catalog) {
          thumbnailNames = catalogNames(catalog.get());
        }
      }
    }
    for (int i = 0; i < count; ++i) {
      const char* raw = gsf_infile_name_by_index(storage, i);
      const std::string name = prefix + (raw && *raw ? raw : "#" + std::to_string(i + 1));
      const Ref<GsfInput> child(gsf_infile_child_by_index(storage, i));
      context_.pump();
      if (!child) {
        context_.note({Note::Kind::Unreadable, name, -1, 1, "libgsf cannot open it"});
        continue;
      }
      // libgsf presents a compound file's streams as GsfInfile too, with -1 children; 0 is an
      // empty storage.
      if (GSF_IS_INFILE(child.get()) && gsf_infile_num_children(GSF_INFILE(child.get())) >= 0) {
        // The root has depth 0, so the deepest storage entered has depth 31.
        if (depth + 1 >= kCompoundDepthLimit) {
          context_.note({Note::Kind::DepthLimit, name, -1, 1, ""});
          continue;
        }
        if (!walk(GSF_INFILE(child.get()), name + '/', depth + 1)) return false;
        continue;
      }
      GsfInput* input = child.get();
      gsf_off_t skip = 0;
      std::string shown = name;
      // `thumbs` is set only at the top, where the prefix is empty, so `name` is the bare stream
      // name the map is keyed by.
      if (thumbs && name != "Catalog") {
        skip = thumbnailStart(input);
        if (const auto it = thumbnailNames.find(name); skip > 0 && it != thumbnailNames.end()) {
          shown = it->second;
        }
      }
      if (skip > 0) gsf_input_seek(input, skip, G_SEEK_SET);
      // The size leaves the header out: 5000 bytes with a skip of 12 are announced as 4988.
      if (!yield(shown, input, gsf_input_size(input) - skip)) return false;
      if (top && (name == "Workbook" || name == "Book")) {
        // A second pass over a stream already yielded; payloadSize() rewinds it, and the drawings'
        // bytes are charged on top of the stream's own.
        const std::int64_t size = DrawingGroupStream::payloadSize(input);
        if (size > 0) {
          DrawingGroupStream drawings(input, context_);
          visitor_.inner(name + "/drawings", drawings, size);
          if (drawings.limitReached()) return false;
          if (drawings.failed()) {
            context_.note({Note::Kind::Unreadable, name + "/drawings", -1, 1, "a read failed"});
          }
        }
      }
    }
    return true;
  }

 private:
  bool yield(const std::string& name, GsfInput* input, std::int64_t size) {
    // Empty streams are not shown to the visitor.
    if (size <= 0) return true;
    GsfStream stream(input, context_);
    visitor_.inner(name, stream, size);
    if (stream.limitReached()) return false;
    if (stream.failed()) context_.note({Note::Kind::Unreadable, name, -1, 1, "a read failed"});
    return true;
  }

  LayerContext& context_;
  InnerVisitor& visitor_;
};

}  // namespace

int CompoundLayer::bid(std::string_view head) const {
  return head.starts_with(kSignature) ? 100 : 0;
}

void CompoundLayer::open(LayerInput& input, LayerContext& context, InnerVisitor& visitor) {
  // libgsf is given a path here, so an input without a file yields nothing.
  const std::optional<std::string> path = input.file();
  if (!path) return;
  static std::once_flag initialised;
  std::call_once(initialised, [] {
    gsf_init();
    // libgsf reports damage it meets as GLib criticals on standard error
    // ("ole_seek_block: assertion ... failed"); here damage is expected and
    // becomes a note, so its messages go nowhere.
    for (const char* domain : {"libgsf", "libgsf:msole"}) {
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK),
                        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    }
  });
  GError* error = nullptr;
  const Ref<GsfInput> file(gsf_input_stdio_new(path->c_str(), &error));
  if (!file) {
    context.note({Note::Kind::Unreadable, "", -1, 1, message(error, "cannot be opened")});
    return;
  }
  // `error` is still null here, as GLib requires, because a failure above has already returned.
  const Ref<GsfInfile> ole(gsf_infile_msole_new(file.get(), &error));
  if (!ole) {
    context.note({Note::Kind::Unreadable, "", -1, 1, message(error, "no compound file")});
    return;
  }
  Walker(context, visitor).walk(ole.get(), "", 0);
}

}  // namespace mabrel

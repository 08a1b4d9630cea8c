#include "extract/layers/compound_layer.h"

#include <gsf/gsf.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mabrel {
namespace {

constexpr std::string_view kSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr std::size_t kPiece = 64 * 1024;

// BIFF record types of a workbook's drawing group.
constexpr unsigned kMsoDrawingGroup = 0x00EB;
constexpr unsigned kContinue = 0x003C;

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

struct FreeError {
  void operator()(GError* e) const { g_error_free(e); }
};

std::string message(GError* error, const char* otherwise) {
  const std::unique_ptr<GError, FreeError> owned(error);
  return error && error->message ? std::string(error->message) : std::string(otherwise);
}

// Reads a GsfInput from where it stands, each piece counted against the
// unpack limit; a failed read or the limit ends it, open() sees which.
class GsfStream final : public ByteStream {
 public:
  GsfStream(GsfInput* input, LayerContext& context) : input_(input), context_(context) {}
  std::size_t read(char* dst, std::size_t n) override {
    std::size_t out = 0;
    while (out < n && !limit_ && !failed_) {
      const auto left = static_cast<std::size_t>(std::max<gsf_off_t>(gsf_input_remaining(input_), 0));
      const std::size_t take = std::min({n - out, left, kPiece});
      if (take == 0) break;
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
    gsf_input_seek(input, 0, G_SEEK_SET);
    return size;
  }

  std::size_t read(char* dst, std::size_t n) override {
    std::size_t out = 0;
    while (out < n && !limit_ && !failed_) {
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
  bool nextPayload() {
    guint8 header[4];
    while (gsf_input_read(input_, 4, header)) {
      const unsigned type = le16(header);
      const unsigned length = le16(header + 2);
      inGroup_ = type == kMsoDrawingGroup || (type == kContinue && inGroup_);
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
  const std::size_t length = head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::size_t>(head[3]) << 24;
  if (length >= 8 && length + 3 <= have && head[length] == 0xFF && head[length + 1] == 0xD8 &&
      head[length + 2] == 0xFF) {
    return static_cast<gsf_off_t>(length);
  }
  return 0;
}

class Walker {
 public:
  Walker(LayerContext& context, InnerVisitor& visitor) : context_(context), visitor_(visitor) {}

  // False once the unpack limit stopped the walk.
  bool walk(GsfInfile* storage, const std::string& prefix, int depth) {
    const int count = gsf_infile_num_children(storage);
    const bool top = depth == 0;
    bool thumbs = false;
    if (top) {
      for (int i = 0; i < count; ++i) {
        const char* name = gsf_infile_name_by_index(storage, i);
        thumbs = thumbs || (name && std::strcmp(name, "Catalog") == 0);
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
      if (GSF_IS_INFILE(child.get()) && gsf_infile_num_children(GSF_INFILE(child.get())) >= 0) {
        if (depth + 1 >= kCompoundDepthLimit) {
          context_.note({Note::Kind::DepthLimit, name, -1, 1, ""});
          continue;
        }
        if (!walk(GSF_INFILE(child.get()), name + '/', depth + 1)) return false;
        continue;
      }
      GsfInput* input = child.get();
      gsf_off_t skip = 0;
      if (thumbs && name != "Catalog") skip = thumbnailStart(input);
      if (skip > 0) gsf_input_seek(input, skip, G_SEEK_SET);
      if (!yield(name, input, gsf_input_size(input) - skip)) return false;
      if (top && (name == "Workbook" || name == "Book")) {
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
  const Ref<GsfInfile> ole(gsf_infile_msole_new(file.get(), &error));
  if (!ole) {
    context.note({Note::Kind::Unreadable, "", -1, 1, message(error, "no compound file")});
    return;
  }
  Walker(context, visitor).walk(ole.get(), "", 0);
}

}  // namespace mabrel

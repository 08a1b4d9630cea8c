#include "extract/layers/pdf_layer.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace mabrel {
namespace {

constexpr std::size_t kInMemory = 16 << 20;

// Thrown through qpdf when the unpack limit is reached, so its decoding
// stops; qpdf turns it into a failed pipeStreamData.
struct LimitReached : std::runtime_error {
  LimitReached() : std::runtime_error("the unpack limit") {}
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// One stream's decoded bytes as qpdf writes them: in memory, then past
// kInMemory in a temporary file; read back as a ByteStream.
class Spool final : public Pipeline, public ByteStream {
 public:
  explicit Spool(LayerContext& context) : Pipeline("mabrel spool", nullptr), context_(context) {}

  void write(unsigned char const* data, size_t len) override {
    if (limit_) throw LimitReached();
    if (!context_.unpacked(static_cast<std::int64_t>(len))) {
      limit_ = true;
      throw LimitReached();
    }
    if (!file_ && memory_.size() + len > kInMemory) {
      file_.reset(std::tmpfile());
      if (file_ && std::fwrite(memory_.data(), 1, memory_.size(), file_.get()) != memory_.size()) {
        file_.reset();
      }
      if (!file_) {
        full_ = true;  // no room for it: keeps what it has
        return;
      }
      memory_.clear();
      memory_.shrink_to_fit();
    }
    if (full_) return;
    if (file_) {
      if (std::fwrite(data, 1, len, file_.get()) != len) full_ = true;
    } else {
      memory_.append(reinterpret_cast<const char*>(data), len);
    }
  }
  void finish() override {
    if (file_) std::rewind(file_.get());
  }

  std::size_t read(char* dst, std::size_t n) override {
    if (file_) return std::fread(dst, 1, n, file_.get());
    const std::size_t take = std::min(n, memory_.size() - at_);
    std::memcpy(dst, memory_.data() + at_, take);
    at_ += take;
    return take;
  }

  bool limitReached() const { return limit_; }
  bool full() const { return full_; }
  std::int64_t size() {
    if (!file_) return static_cast<std::int64_t>(memory_.size());
    return -1;
  }

 private:
  LayerContext& context_;
  std::string memory_;
  std::size_t at_ = 0;
  std::unique_ptr<std::FILE, FileCloser> file_;
  bool limit_ = false;
  bool full_ = false;
};

std::string objectName(QPDFObjectHandle& object) {
  std::string name = "obj " + std::to_string(object.getObjectID());
  if (object.getGeneration() != 0) name += " " + std::to_string(object.getGeneration());
  return name;
}

// A chain of filters that ends in DCTDecode loses that last filter, so that
// the ones before it are undone and the JPEG comes as it is.
void leaveDctAsItIs(QPDFObjectHandle& stream) {
  QPDFObjectHandle dict = stream.getDict();
  QPDFObjectHandle filter = dict.getKey("/Filter");
  if (!filter.isArray() || filter.getArrayNItems() < 2) return;
  const int last = filter.getArrayNItems() - 1;
  QPDFObjectHandle lastFilter = filter.getArrayItem(last);
  if (!lastFilter.isName() ||
      (lastFilter.getName() != "/DCTDecode" && lastFilter.getName() != "/DCT")) {
    return;
  }
  std::vector<QPDFObjectHandle> kept;
  for (int i = 0; i < last; ++i) kept.push_back(filter.getArrayItem(i));
  dict.replaceKey("/Filter", QPDFObjectHandle::newArray(kept));
  QPDFObjectHandle parms = dict.getKey("/DecodeParms");
  if (parms.isArray() && parms.getArrayNItems() == last + 1) {
    std::vector<QPDFObjectHandle> keptParms;
    for (int i = 0; i < last; ++i) keptParms.push_back(parms.getArrayItem(i));
    dict.replaceKey("/DecodeParms", QPDFObjectHandle::newArray(keptParms));
  }
}

std::string firstWarning(QPDF& pdf, std::size_t& count) {
  const std::vector<QPDFExc> warnings = pdf.getWarnings();
  count = warnings.size();
  if (warnings.empty()) return {};
  return warnings.front().getMessageDetail();
}

}  // namespace

int PdfLayer::bid(std::string_view head) const {
  if (head.substr(0, 5) == "%PDF-") return 100;
  if (head.substr(0, 1024).find("%PDF-") != std::string_view::npos) return 90;
  return 0;
}

void PdfLayer::open(LayerInput& input, LayerContext& context, InnerVisitor& visitor) {
  const std::optional<std::string> path = input.file();
  if (!path) return;
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.setAttemptRecovery(true);
  std::vector<QPDFObjectHandle> objects;
  try {
    pdf.processFile(path->c_str(), "");
    objects = pdf.getAllObjects();
  } catch (const QPDFExc& e) {
    const bool password = e.getErrorCode() == qpdf_e_password;
    context.note({password ? Note::Kind::Encrypted : Note::Kind::Unreadable, "", -1, 1,
                  password ? std::string("a user password is needed") : e.getMessageDetail()});
    return;
  } catch (const std::exception& e) {
    context.note({Note::Kind::Unreadable, "", -1, 1, e.what()});
    return;
  }
  std::size_t count = 0;
  if (const std::string warning = firstWarning(pdf, count); count > 0) {
    context.note({Note::Kind::Unreadable, "", -1, static_cast<std::int64_t>(count),
                  "damaged, read as qpdf repaired it: " + warning});
  }
  for (QPDFObjectHandle& object : objects) {
    context.pump();
    bool ok = false;
    std::string name;
    Spool spool(context);
    try {
      if (!object.isStream()) continue;
      name = objectName(object);
      leaveDctAsItIs(object);
      bool attempted = false;
      ok = object.pipeStreamData(&spool, &attempted, 0, qpdf_dl_specialized, true, false);
    } catch (const LimitReached&) {
      return;
    } catch (const std::exception& e) {
      context.note({Note::Kind::Unreadable, name, -1, 1, e.what()});
      continue;
    }
    if (spool.limitReached()) return;
    std::size_t warnings = 0;
    const std::string warning = firstWarning(pdf, warnings);
    if (!ok) {
      context.note({Note::Kind::Unreadable, name, -1, 1,
                    warning.empty() ? std::string("its data could not be decoded") : warning});
    }
    if (spool.full()) {
      context.note({Note::Kind::Unreadable, name, -1, 1, "no room for a temporary copy"});
    }
    spool.finish();
    visitor.inner(name, spool, spool.size());
  }
}

}  // namespace mabrel

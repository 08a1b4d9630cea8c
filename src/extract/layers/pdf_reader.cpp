/*
 * Opens a PDF with qpdf and passes the decoded bytes of its streams to a ReaderEvents. readStreams
 * first reports trouble with the file as a whole, then for each stream calls begin, lets qpdf
 * write through Forward into bytes, reports a failure if there was one, and calls end. When bytes
 * returns false, Forward throws Stop and the reading ends without a call to end.
 */
#include "extract/layers/pdf_reader.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <stdexcept>
#include <vector>

namespace mabrel::pdf {
namespace {

// Thrown through qpdf when the events stop the reading, so that its
// decoding stops; qpdf turns it into a failed pipeStreamData.
struct Stop : std::runtime_error {
  Stop() : std::runtime_error("the unpack limit") {}
};

// The last pipeline of qpdf's chain, so it has no next one. stopped_ stays set because qpdf can
// swallow the Stop; readStreams asks stopped() rather than rely on the exception.
class Forward final : public Pipeline {
 public:
  explicit Forward(ReaderEvents& events) : Pipeline("mabrel", nullptr), events_(events) {}
  void write(unsigned char const* data, size_t len) override {
    if (stopped_ || !events_.bytes(data, len)) {
      stopped_ = true;
      throw Stop();
    }
  }
  void finish() override {}
  bool stopped() const { return stopped_; }

 private:
  ReaderEvents& events_;
  bool stopped_ = false;
};

std::string objectName(QPDFObjectHandle& object) {
  std::string name = "obj " + std::to_string(object.getObjectID());
  if (object.getGeneration() != 0) name += " " + std::to_string(object.getGeneration());
  return name;
}

// A chain of filters that ends in DCTDecode loses that last filter, so that
// the ones before it are undone and the JPEG comes as it is.
void leaveDctAsItIs(QPDFObjectHandle& stream) {
  // qpdf undoes a chain as a whole or not at all, and at the level used here it leaves DCT alone,
  // so the last filter would keep the others in place. With two filters last is 1 and kept holds
  // just the first. Only the dictionary in memory changes.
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
  // The parameters run parallel to the filters, one entry for each, so they must lose their last
  // entry too.
  if (parms.isArray() && parms.getArrayNItems() == last + 1) {
    std::vector<QPDFObjectHandle> keptParms;
    for (int i = 0; i < last; ++i) keptParms.push_back(parms.getArrayItem(i));
    dict.replaceKey("/DecodeParms", QPDFObjectHandle::newArray(keptParms));
  }
}

std::string firstWarning(QPDF& pdf, std::size_t& count) {
  // getWarnings also empties qpdf's list, so a call sees only what came since the one before.
  const std::vector<QPDFExc> warnings = pdf.getWarnings();
  count = warnings.size();
  if (warnings.empty()) return {};
  return warnings.front().getMessageDetail();
}

}  // namespace

void readStreams(const std::string& path, ReaderEvents& events) {
  using Problem = ReaderEvents::Problem;
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.setAttemptRecovery(true);
  std::vector<QPDFObjectHandle> objects;
  try {
    pdf.processFile(path.c_str(), "");
    objects = pdf.getAllObjects();
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) {
      events.problem(Problem::Password, 1, "a user password is needed");
    } else {
      events.problem(Problem::Unopenable, 1, e.getMessageDetail());
    }
    return;
  } catch (const std::exception& e) {
    events.problem(Problem::Unopenable, 1, e.what());
    return;
  }
  std::size_t count = 0;
  if (const std::string warning = firstWarning(pdf, count); count > 0) {
    events.problem(Problem::Damaged, static_cast<std::int64_t>(count), warning);
  }
  for (QPDFObjectHandle& object : objects) {
    events.pump();
    Forward forward(events);
    bool ok = false;
    bool begun = false;
    std::string failure;
    try {
      // qpdf resolves objects lazily, so even this test can throw and belongs inside the try.
      if (!object.isStream()) continue;
      const std::string name = objectName(object);
      leaveDctAsItIs(object);
      events.begin(name);
      begun = true;
      bool attempted = false;
      // With attempted passed in, the result tells whether the data came through, not whether
      // filters were undone, so a stream left raw can still be ok.
      ok = object.pipeStreamData(&forward, &attempted, 0, qpdf_dl_specialized, true, false);
    } catch (const Stop&) {
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Checked before the failure is reported, so that a stop is not taken for a damaged stream.
    if (forward.stopped()) return;
    if (!begun) continue;  // a stream qpdf could not even describe
    std::size_t warnings = 0;
    const std::string warning = firstWarning(pdf, warnings);
    if (!ok) {
      // Must come before end(), which still delivers the bytes decoded up to the failure.
      events.problem(Problem::Stream, 1,
                     !failure.empty() ? failure
                     : warning.empty() ? std::string("its data could not be decoded")
                                       : warning);
    }
    events.end();
  }
}

}  // namespace mabrel::pdf

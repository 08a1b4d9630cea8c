// Tests of the base64 probe: pictures encoded by Python's base64 module in
// the places base64 sits (data: URIs in HTML, CSS, SVG and JSON, an XML
// property list, line-broken text with each kind of line break), fed in
// pieces of 1, 3 and 4096 bytes; runs cut short, false starts, the limit.
#include "extract/layers/base64_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/jpeg_fixtures.h"
#include "testing/layer_harness.h"
#include "testing/temp_dir.h"
#include "tools.h"

namespace mabrel {
namespace {

using testing_support::feedProbe;
using testing_support::Yielded;

constexpr std::size_t kPieces[] = {1, 3, 4096};

std::string picture(std::uint32_t seed = 5) {
  return fixtures::makePicture({2000, fixtures::Frame::Baseline, true, seed});
}

// The standard alphabet with padding, written here only for the boundary
// cases; the fixtures of real writers come from Python.
std::string encode(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += a[(v >> k) & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// --- Fixtures written by Python ---------------------------------------------

constexpr const char* kWriter = R"(import base64, json, sys
pic = open(sys.argv[1], 'rb').read()
std = base64.b64encode(pic).decode()
wrapped = base64.encodebytes(pic).decode()          # 76 columns, LF
url = base64.urlsafe_b64encode(pic).decode().rstrip('=')
def write(name, text):
    open(name, 'w', newline='').write(text)
write('page.html', '<html><body><p>a</p><img alt="x" src="data:image/jpeg;base64,' + std + '"></body></html>\n')
write('style.css', 'div.logo{background:url(data:image/jpeg;base64,' + std + ') no-repeat}\n')
write('doc.svg', '<svg xmlns="http://www.w3.org/2000/svg"><image href="data:image/jpeg;base64,\n    ' +
      wrapped.replace('\n', '\n    ').rstrip() + '"/></svg>\n')
write('photo.json', json.dumps({'name': 'photo/9j', 'data': url}) + '\n')
write('list.plist', '<plist><dict><key>p</key><data>\n\t' + wrapped.replace('\n', '\n\t').rstrip() +
      '\n\t</data></dict></plist>\n')
write('lf.txt', '<pre>base64\n\n' + wrapped + '\n</pre>\n')
write('crlf.txt', '<pre>base64\r\n\r\n' + wrapped.replace('\n', '\r\n') + '\r\n</pre>\r\n')
write('cr.txt', '<pre>base64\r\r' + wrapped.replace('\n', '\r') + '\r</pre>\r')
)";

struct WrittenCase {
  const char* file;
  const char* token;  // how the run begins
};
constexpr WrittenCase kWritten[] = {
    {"page.html", "/9j/"}, {"style.css", "/9j/"},  {"doc.svg", "/9j/"}, {"photo.json", "_9j_"},
    {"list.plist", "/9j/"}, {"lf.txt", "/9j/"},    {"crlf.txt", "/9j/"}, {"cr.txt", "/9j/"},
};

TEST(Base64Probe, FindsPicturesWherePythonWroteThem) {
  fixtures::TempDir dir;
  if (!fixtures::findTool("python3")) GTEST_SKIP() << "python3 is not installed";
  // A size that is a multiple of 3 has no padding: each run ends at what
  // follows it (a quote, a bracket, a tag).
  for (const std::size_t size : {2000u, 2001u, 2002u}) {
    std::string pic = picture(static_cast<std::uint32_t>(size));
    const std::string tail = pic.substr(pic.size() - 2);
    pic.resize(size - 2);
    pic += tail;
    fixtures::writeFile(dir / "pic.jpg", pic);
    const auto made = fixtures::runPython(kWriter, {"pic.jpg"}, dir.path());
    ASSERT_TRUE(made.ok) << made.err;
    for (const auto& c : kWritten) {
      const std::string text = fixtures::readFile(dir / c.file);
      const auto at = static_cast<std::int64_t>(text.find(c.token));
      for (const std::size_t piece : kPieces) {
        SCOPED_TRACE(std::string(c.file) + ", " + std::to_string(size) + " bytes, pieces of " +
                     std::to_string(piece));
        const auto result = feedProbe(Base64ProbeLayer(), text, piece);
        ASSERT_EQ(result.inner.size(), 1u);
        EXPECT_EQ(result.inner[0].name, "@" + std::to_string(at));
        EXPECT_EQ(result.inner[0].offset, at);
        EXPECT_TRUE(result.inner[0].bytes == pic) << result.inner[0].bytes.size();
        EXPECT_TRUE(result.notes.empty());
      }
    }
  }
}

// --- Boundaries ---------------------------------------------------------------

TEST(Base64Probe, RunCutShortGivesWhatItDecoded) {
  const std::string pic = picture();
  const std::string text = encode(pic);
  // Ends after whole groups, in the middle of one (2 and 3 characters give 1
  // and 2 bytes, one character none), and too short to show a JPEG start.
  struct Cut {
    std::size_t characters;
    std::size_t bytes;  // 0: no find
  };
  for (const Cut cut : {Cut{400, 300}, Cut{401, 300}, Cut{402, 301}, Cut{403, 302},
                        Cut{8, 6}, Cut{6, 4}, Cut{5, 0}, Cut{4, 0}}) {
    for (const std::size_t piece : kPieces) {
      SCOPED_TRACE(std::to_string(cut.characters) + " characters, pieces of " +
                   std::to_string(piece));
      const std::string source = "x=" + text.substr(0, cut.characters);
      const auto result = feedProbe(Base64ProbeLayer(), source, piece);
      if (cut.bytes == 0) {
        EXPECT_TRUE(result.inner.empty());
        continue;
      }
      ASSERT_EQ(result.inner.size(), 1u);
      EXPECT_EQ(result.inner[0].offset, 2);
      EXPECT_EQ(result.inner[0].bytes, pic.substr(0, cut.bytes));
    }
  }
}

TEST(Base64Probe, OnlyRunsThatDecodeToAJpegStartAreTaken) {
  const std::string pic = picture();
  struct Case {
    const char* name;
    std::string source;
  };
  const Case cases[] = {
      // FF D8 FF 00: no marker code after the start.
      {"no marker", "src=" + encode(std::string("\xFF\xD8\xFF\x00\x10\x20", 6) + "abc") + ";"},
      // A PNG's base64, and words that hold "9j".
      {"png", "data:image/png;base64," + encode("\x89PNG\r\n\x1A\n" + pic) + "\""},
      {"text", "the /9j files, _9j- and /9j_ are no pictures; 9j/ neither"},
      // The token out of step with the run: decodes to other bytes.
      {"inside a word", "x/9/9j/ZZZ"},
      {"starts with spaces between", "/9j/ AAAA /9j_ x"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : kPieces) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const auto result = feedProbe(Base64ProbeLayer(), c.source, piece);
      for (const auto& y : result.inner) {
        EXPECT_LT(y.bytes.size(), 4u) << y.name;
        EXPECT_FALSE(y.bytes.size() >= 4 && static_cast<unsigned char>(y.bytes[3]) < 0xC0)
            << y.name;
      }
      EXPECT_TRUE(result.inner.empty());
    }
  }
}

TEST(Base64Probe, EachRunIsFoundAtItsOffset) {
  const std::string a = picture(1);
  const std::string b = picture(2);
  // Binary surroundings, a run right at the start, two runs back to back
  // (the first ended by its padding), a lone token's remnant between.
  const std::string padded = a.substr(0, a.size() - ((a.size() - 1) % 3 == 0 ? 2 : 1));
  const std::string first = encode(padded);
  ASSERT_EQ(first.back(), '=');
  const std::string junk = fixtures::randomBytes(300, 9, true);
  const std::string source = first + encode(b) + "\"" + junk + "/9j" + "," + encode(a) + "\x01";
  const std::int64_t second = static_cast<std::int64_t>(first.size());
  const std::int64_t third = second + static_cast<std::int64_t>(encode(b).size() + 1 + junk.size() + 4);
  for (const std::size_t piece : kPieces) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const auto result = feedProbe(Base64ProbeLayer(), source, piece);
    ASSERT_EQ(result.inner.size(), 3u);
    EXPECT_EQ(result.inner[0], (Yielded{"@0", padded, 0, -1}));
    EXPECT_EQ(result.inner[1], (Yielded{"@" + std::to_string(second), b, second, -1}));
    EXPECT_EQ(result.inner[2], (Yielded{"@" + std::to_string(third), a, third, -1}));
  }
}

// A start dropped for its fourth byte leaves the search right there, on
// every cut of the pieces, though spaces let its run go on.
TEST(Base64Probe, DroppedStartLeavesTheNextOneFound) {
  const std::string pic = picture(4);
  const std::string source = "/9j/AAAA /9j_ x" + encode(pic) + "\"";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                  std::size_t{48}, std::size_t{4096}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const auto result = feedProbe(Base64ProbeLayer(), source, piece);
    ASSERT_EQ(result.inner.size(), 1u);
    EXPECT_EQ(result.inner[0].offset, 15);
    EXPECT_EQ(result.inner[0].bytes, pic);
  }
}

TEST(Base64Probe, StopsWritingAtTheUnpackLimit) {
  const std::string pic = picture();
  const std::string source = "(" + encode(pic) + ")(" + encode(pic) + ")";
  const auto result = feedProbe(Base64ProbeLayer(), source, 4096, 1000);
  EXPECT_TRUE(result.limitReached);
  ASSERT_FALSE(result.inner.empty());
  EXPECT_LE(result.inner[0].bytes.size(), 1000u);
  EXPECT_EQ(result.inner[0].bytes, pic.substr(0, result.inner[0].bytes.size()));
  EXPECT_EQ(result.inner.size(), 1u);  // the second is refused by the walk
}

// --- The decoder ------------------------------------------------------------------

TEST(Base64Run, QuadsStopBeforeTheFirstGroupWithAForeignCharacter) {
  const std::string text = encode("0123456789ab");  // four groups
  for (std::size_t bad = 0; bad < text.size(); ++bad) {
    for (const char c : {'=', '.', '\n', '\x80', '\0'}) {
      std::string broken = text;
      broken[bad] = c;
      char out[16];
      EXPECT_EQ(Base64Run::decodeQuads(broken.data(), 4, out), bad / 4) << bad;
      EXPECT_EQ(std::string(out, bad / 4 * 3), std::string("0123456789ab").substr(0, bad / 4 * 3));
    }
  }
}

TEST(Base64Run, BothAlphabetsAndEveryLengthDecode) {
  const std::string bytes = fixtures::randomBytes(200, 3);
  for (std::size_t n = 0; n < 40; ++n) {
    std::string text = encode(bytes.substr(0, n));
    std::string url = text;
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    for (const std::string& t : {text, url}) {
      Base64Run run;
      std::string out(Base64Run::maxOutput(t.size()) + 2, '\0');
      const auto step = run.feed(t, out.data());
      const std::size_t last = run.finish(out.data() + step.written);
      EXPECT_EQ(step.taken, t.size());
      EXPECT_EQ(out.substr(0, step.written + last), bytes.substr(0, n)) << t;
    }
  }
}

}  // namespace
}  // namespace mabrel

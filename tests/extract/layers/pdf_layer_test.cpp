// Tests of the PDF layer: a PDF written here with a stream for each filter
// (DCT, Flate then DCT, ASCIIHex, ASCII85, Flate with a predictor, RunLength,
// LZW, none, a generation other than 0), then rewritten by qpdf with object
// streams and encrypted with an owner password only (AES-256, AES-128,
// RC4); one that needs a user password, damaged and cut files, no PDF at
// all, the limit.
#include "extract/layers/pdf_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "testing/jpeg_fixtures.h"
#include "testing/layer_harness.h"
#include "testing/temp_dir.h"
#include "tools.h"

namespace mabrel {
namespace {

using testing_support::LayerResult;
using testing_support::openLayer;

// Writes objects 1 to 12 and then the table of their offsets. Streams are 4 to 12; pics[0] to
// pics[7] lie in 4, 5 and 7 to 12, and 6 holds the page's drawing commands. A filter array is
// undone from left to right, so obj 8 is hex around deflate. rle() makes literal runs only: 300
// bytes give the length bytes 127, 127 and 43, then 128 to end. lzw() goes from 9 to 10 bits when
// nxt reaches 512. The predictor rows are four bytes, each after a 0 for "no prediction".
constexpr const char* kPdfWriter = R"(import base64, sys, zlib
pics = [open('p%d.jpg' % i, 'rb').read() for i in range(1, 9)]

def lzw(data):
    # PDF's LZWDecode with EarlyChange 1: the code width grows one code early.
    table = {bytes([i]): i for i in range(256)}
    nxt, width = 258, 9
    out, acc, n = bytearray(), 0, 0
    def emit(code):
        nonlocal acc, n
        acc = (acc << width) | code
        n += width
        while n >= 8:
            n -= 8
            out.append((acc >> n) & 0xFF)
    emit(256)
    w = b''
    for c in data:
        wc = w + bytes([c])
        if wc in table:
            w = wc
            continue
        emit(table[w])
        table[wc] = nxt
        nxt += 1
        if nxt + 1 > (1 << width) and width < 12:
            width += 1
        if nxt >= 4094:
            emit(256)
            table = {bytes([i]): i for i in range(256)}
            nxt, width = 258, 9
        w = bytes([c])
    if w:
        emit(table[w])
    emit(257)
    if n:
        out.append((acc << (8 - n)) & 0xFF)
    return bytes(out)

def rle(data):
    out = bytearray()
    for i in range(0, len(data), 128):
        chunk = data[i:i + 128]
        out.append(len(chunk) - 1)
        out += chunk
    out.append(128)
    return bytes(out)

padded = pics[7] + b'\0' * (-len(pics[7]) % 4)
predicted = b''.join(b'\0' + padded[i:i + 4] for i in range(0, len(padded), 4))
content = b'q 64 0 0 48 0 0 cm /Im1 Do Q'
image = b'/Type /XObject /Subtype /Image /Width 64 /Height 48 /ColorSpace /DeviceRGB /BitsPerComponent 8 '
streams = {
    4: (image + b'/Filter /DCTDecode', pics[0]),
    5: (image + b'/Filter [/FlateDecode /DCTDecode]', zlib.compress(pics[1])),
    6: (b'/Filter /ASCIIHexDecode', content.hex().encode() + b'>'),
    7: (b'/Filter /ASCII85Decode', base64.a85encode(pics[2], wrapcol=72) + b'~>'),
    8: (b'/Filter [/ASCIIHexDecode /FlateDecode]', zlib.compress(pics[3]).hex().encode() + b'>'),
    9: (b'/Filter /RunLengthDecode', rle(pics[4])),
    10: (b'/Filter /LZWDecode', lzw(pics[5])),
    11: (b'', pics[6]),
    12: (b'/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4 >>', zlib.compress(predicted)),
}
objects = {
    # Every stream reachable from the catalog, so that qpdf keeps it when it
    # rewrites the file.
    1: (0, b'<< /Type /Catalog /Pages 2 0 R /Streams [4 0 R 5 0 R 7 0 R 8 0 R 9 0 R 10 0 R 11 2 R 12 0 R] >>'),
    2: (0, b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>'),
    3: (0, b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 64 48] /Resources << /XObject << /Im1 4 0 R >> >> /Contents 6 0 R >>'),
}
out = bytearray(b'%PDF-1.5\n%\xe2\xe3\xcf\xd3\n')
offsets = {}
gens = {11: 2}
for num in range(1, 13):
    gen = gens.get(num, 0)
    offsets[num] = len(out)
    out += b'%d %d obj\n' % (num, gen)
    if num in objects:
        out += objects[num][1]
    else:
        d, data = streams[num]
        out += b'<< ' + d + b' /Length %d >>\nstream\n' % len(data) + data + b'\nendstream'
    out += b'\nendobj\n'
xref = len(out)
out += b'xref\n0 13\n0000000000 65535 f \n'
for num in range(1, 13):
    out += b'%010d %05d n \n' % (offsets[num], gens.get(num, 0))
out += b'trailer\n<< /Size 13 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % xref
open('plain.pdf', 'wb').write(out)
)";

// Makes plain.pdf afresh for each test, with the pictures and the list of what each stream must
// decode to. Tests that need another form derive it from that file, through qpdf() or by changing
// its bytes, and read it back with open().
class PdfFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::findTool("python3")) GTEST_SKIP() << "python3 is not installed";
    if (!fixtures::findTool("qpdf")) GTEST_SKIP() << "qpdf is not installed (Debian's qpdf)";
    for (std::uint32_t i = 1; i <= 8; ++i) {
      // Entropy from 1300 to 4100 in steps of 400 gives each picture its own length, so two
      // streams changing places would show.
      pics.push_back(fixtures::makePicture({900 + 400 * i, fixtures::Frame::Baseline, true, i}));
      fixtures::writeFile(dir / ("p" + std::to_string(i) + ".jpg"), pics.back());
    }
    const auto made = fixtures::runPython(kPdfWriter, {}, dir.path());
    ASSERT_TRUE(made.ok) << made.err;
    std::string padded = pics[7];
    // Must pad exactly as the script does for obj 12. A length with remainder 1 gets three zero
    // bytes; the outer % 4 makes a length that already fits get none instead of four.
    padded.append((4 - padded.size() % 4) % 4, '\0');
    // The names have the form "obj NUMBER", with the generation added only when it is not 0, hence
    // "obj 11 2". DCT is not undone: obj 4 and obj 5 are expected as JPEG files, not as pixels.
    expected = {{"obj 4", pics[0]},
                {"obj 5", pics[1]},
                {"obj 6", "q 64 0 0 48 0 0 cm /Im1 Do Q"},
                {"obj 7", pics[2]},
                {"obj 8", pics[3]},
                {"obj 9", pics[4]},
                {"obj 10", pics[5]},
                {"obj 11 2", pics[6]},
                {"obj 12", padded}};
  }

  // Runs qpdf on plain.pdf into `out`.
  void qpdf(std::vector<std::string> args, const std::string& out) {
    // Puts the input first, as qpdf takes it when the options do not end in "--".
    args.insert(args.begin(), "plain.pdf");
    // Looks for an argument that is exactly "--", so "--encrypt" does not match. With it, the list
    // turns into --encrypt, the passwords and key length, "--", plain.pdf, out. The erase makes
    // `dashes` invalid, so it is not used after that.
    if (const auto dashes = std::find(args.begin(), args.end(), "--"); dashes != args.end()) {
      // qpdf --encrypt ... -- in out: the input after the options.
      args.erase(args.begin());
      args.push_back("plain.pdf");
    }
    args.push_back(out);
    // Runs in the test's folder, where the plain names resolve. A failed ASSERT leaves only this
    // helper, not the test that called it.
    const auto run = fixtures::runTool("qpdf", args, dir.path());
    ASSERT_TRUE(run.ok) << run.err;
  }

  // Uses a new layer for each file, so nothing carries over from one to the next. The default of
  // -1 sets no limit.
  LayerResult open(const std::string& name, std::int64_t limit = -1) {
    PdfLayer layer;
    return openLayer(layer, (dir / name).string(), limit);
  }

  // If a name came twice, the later bytes would replace the earlier, so the map's size counts
  // distinct names, not streams.
  std::map<std::string, std::string> byName(const LayerResult& result) {
    std::map<std::string, std::string> out;
    for (const auto& y : result.inner) out[y.name] = y.bytes;
    return out;
  }

  fixtures::TempDir dir;
  std::vector<std::string> pics;
  std::vector<std::pair<std::string, std::string>> expected;
};

// The equal count together with the lookup of each expected name leaves no room for an extra
// stream, so the catalog and pages, which are not streams, must not come out.
TEST_F(PdfFixture, EveryStreamComesWithItsFiltersUndone) {
  const auto result = open("plain.pdf");
  const auto got = byName(result);
  EXPECT_EQ(got.size(), expected.size());
  for (const auto& [name, bytes] : expected) {
    ASSERT_TRUE(got.count(name)) << name;
    // Compares inside EXPECT_TRUE so that a failure prints the name and length rather than
    // kilobytes of binary data.
    EXPECT_TRUE(got.at(name) == bytes) << name << ": " << got.at(name).size() << " bytes";
  }
  for (const auto& y : result.inner) EXPECT_EQ(y.size, static_cast<std::int64_t>(y.bytes.size()));
  EXPECT_TRUE(result.notes.empty());
}

// qpdf may number the objects anew when it rewrites a file, so the streams are looked for by their
// bytes and the names are held to their "obj " beginning only.
TEST_F(PdfFixture, RewrittenAndEncryptedByQpdfTheStreamsComeTheSame) {
  struct Case {
    const char* file;
    std::vector<std::string> args;
  };
  // After --encrypt come the user password, the owner password and the key length. The empty user
  // password is what lets these files be opened without one. At 128 bits --use-aes chooses between
  // AES and RC4, and qpdf wants --allow-weak-crypto for the latter.
  const Case cases[] = {
      {"objstm.pdf", {"--object-streams=generate", "--compress-streams=y"}},
      {"aes256.pdf", {"--encrypt", "", "owner", "256", "--"}},
      {"aes128.pdf", {"--encrypt", "", "owner", "128", "--use-aes=y", "--"}},
      {"rc4.pdf", {"--allow-weak-crypto", "--encrypt", "", "owner", "128", "--use-aes=n", "--"}},
      {"aes256-objstm.pdf",
       {"--object-streams=generate", "--encrypt", "", "owner", "256", "--"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    qpdf(c.args, c.file);
    const std::string raw = fixtures::readFile(dir / c.file);
    // Shows that the encryption really took place; otherwise the rows would only repeat the plain
    // case. objstm.pdf is not encrypted and is left out.
    if (std::string(c.file).find("aes") == 0 || std::string(c.file) == "rc4.pdf") {
      // Encrypted: no picture is to be seen in the file's bytes.
      EXPECT_EQ(raw.find(pics[0].substr(0, 200)), std::string::npos);
    }
    const auto result = open(c.file);
    // No count is compared here: a rewritten file may have streams of its own, such as the object
    // streams looked for below.
    for (const auto& [name, bytes] : expected) {
      EXPECT_TRUE(std::any_of(result.inner.begin(), result.inner.end(),
                              [&](const auto& y) { return y.bytes == bytes; }))
          << "the stream first named " << name;
    }
    for (const auto& y : result.inner) EXPECT_EQ(y.name.rfind("obj ", 0), 0u) << y.name;
    EXPECT_TRUE(result.notes.empty());
    // "/Kids" stands only in the page tree, which is not a stream in plain.pdf. Finding it in
    // yielded bytes means that the page tree was moved into an object stream and that this was
    // decoded.
    if (std::string(c.file).find("objstm") != std::string::npos) {
      // The object stream itself, its objects' text decoded.
      EXPECT_TRUE(std::any_of(result.inner.begin(), result.inner.end(), [](const auto& y) {
        return y.bytes.find("/Kids") != std::string::npos;
      }));
    }
  }
}

// Here the user password is not empty, so the file cannot be opened without being given it.
// Nothing is yielded, and the single note has an empty member because it concerns the file as a
// whole.
TEST_F(PdfFixture, UserPasswordGivesAnEncryptedNote) {
  qpdf({"--encrypt", "user", "owner", "256", "--"}, "user.pdf");
  const auto result = open("user.pdf");
  EXPECT_TRUE(result.inner.empty());
  ASSERT_EQ(result.notes.size(), 1u);
  EXPECT_EQ(result.notes[0].kind, Note::Kind::Encrypted);
  EXPECT_EQ(result.notes[0].member, "");
}

TEST_F(PdfFixture, DamagedFileGivesWhatQpdfRecoversAndANote) {
  const std::string plain = fixtures::readFile(dir / "plain.pdf");
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> surely;  // streams that must come whole
  };
  std::string badXref = plain;
  // The 10 is the length of "startxref\n". Three digits of the offset are overwritten and the file
  // keeps its length, so the table is still there but no longer where the file says.
  badXref.replace(badXref.rfind("startxref\n") + 10, 3, "999");
  std::string noXref = plain;
  // The "0 13" makes the match the table itself and not the end of "startxref". The position is
  // taken before the erase, so it holds for `plain` too, where the last case cuts.
  const std::size_t table = noXref.find("xref\n0 13");
  noXref.erase(table, noXref.find("trailer") - table);
  // The table and the objects that refer to this one write "7 0 R" or bare offsets, so the first
  // "7 0 obj" is the object's own start.
  const std::size_t seventh = plain.find("7 0 obj");
  // `surely` is a minimum: other streams may come as well and are not checked. Taking 300 bytes
  // out of obj 7 also moves all that follows, so the offsets of obj 8 to obj 12 and of the table
  // are wrong by 300. The last row demands no stream at all, only the note.
  const Case cases[] = {
      {"wrong startxref", badXref, {"obj 4", "obj 7", "obj 10", "obj 11 2", "obj 12"}},
      {"no cross-reference table", noXref, {"obj 4", "obj 7", "obj 10", "obj 11 2", "obj 12"}},
      {"300 bytes gone from obj 7", plain.substr(0, seventh + 500) + plain.substr(seventh + 800),
       {"obj 4", "obj 5", "obj 6", "obj 10", "obj 11 2", "obj 12"}},
      // Past repair: no trailer to find the catalog by.
      {"no trailer", plain.substr(0, table), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::writeFile(dir / "damaged.pdf", c.bytes);
    const auto result = open("damaged.pdf");
    const auto got = byName(result);
    for (const auto& name : c.surely) {
      const auto want = std::find_if(expected.begin(), expected.end(),
                                     [&](const auto& e) { return e.first == name; });
      ASSERT_TRUE(got.count(name)) << name;
      EXPECT_TRUE(got.at(name) == want->second) << name;
    }
    // The first note must exist before its fields are read. Its empty member ties the damage to
    // the file and not to one stream.
    ASSERT_FALSE(result.notes.empty());
    EXPECT_EQ(result.notes[0].kind, Note::Kind::Unreadable);
    EXPECT_EQ(result.notes[0].member, "");
    EXPECT_GE(result.notes[0].count, 1);
    EXPECT_FALSE(result.notes[0].reason.empty());
  }
}

TEST_F(PdfFixture, StreamThatFailsToDecodeGivesItsStartAndANote) {
  // A character that is no hex digit in the middle of obj 8's ASCIIHex
  // data (under which lies deflate data), its length kept.
  std::string bytes = fixtures::readFile(dir / "plain.pdf");
  // The search starts at the object's header, so it meets the opening "stream" before the one
  // inside "endstream". The 7 steps over the keyword and its line break.
  const std::size_t data = bytes.find("stream\n", bytes.find("8 0 obj")) + 7;
  // Two hex digits make one byte, so 500 bytes of deflate data come before the bad digit. That is
  // enough for the 200 picture bytes compared below, and far from the whole picture.
  bytes[data + 1000] = 'z';
  fixtures::writeFile(dir / "broken.pdf", bytes);
  const auto result = open("broken.pdf");
  const auto got = byName(result);
  ASSERT_TRUE(got.count("obj 8"));
  const std::string& start = got.at("obj 8");
  EXPECT_LT(start.size(), pics[3].size());
  EXPECT_EQ(start.substr(0, 200), pics[3].substr(0, 200));
  // The stream before the broken one must come whole, and the single note must name obj 8: a bad
  // stream does not spoil its neighbours.
  EXPECT_TRUE(got.at("obj 7") == pics[2]);
  ASSERT_EQ(result.notes.size(), 1u);
  EXPECT_EQ(result.notes[0].kind, Note::Kind::Unreadable);
  EXPECT_EQ(result.notes[0].member, "obj 8");
  EXPECT_FALSE(result.notes[0].reason.empty());
}

// A stream past what is held in memory (16 MiB) goes through a temporary
// file and comes back whole.
TEST_F(PdfFixture, BigStreamComesWholeThroughATemporaryFile) {
  // The 17 MiB of zeros deflate to very little, so the file stays small while the decoded stream
  // passes the 16 MiB held in memory. The picture at the end shows whether the tail survives.
  constexpr const char* kBigWriter = R"(import zlib
pic = open('p1.jpg', 'rb').read()
data = zlib.compress(bytes(17 << 20) + pic)
out = bytearray(b'%PDF-1.4\n')
first = len(out)
out += b'1 0 obj\n<< /Type /Catalog /Big 2 0 R >>\nendobj\n'
second = len(out)
out += b'2 0 obj\n<< /Filter /FlateDecode /Length %d >>\nstream\n' % len(data) + data + b'\nendstream\nendobj\n'
xref = len(out)
out += b'xref\n0 3\n0000000000 65535 f \n%010d 00000 n \n%010d 00000 n \n' % (first, second)
out += b'trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % xref
open('big.pdf', 'wb').write(out)
)";
  const auto made = fixtures::runPython(kBigWriter, {}, dir.path());
  ASSERT_TRUE(made.ok) << made.err;
  const auto result = open("big.pdf");
  ASSERT_EQ(result.inner.size(), 1u);
  const auto& y = result.inner[0];
  EXPECT_EQ(y.name, "obj 2");
  // Checked with ASSERT because the comparison from offset 17 MiB would throw on a shorter string.
  ASSERT_EQ(y.bytes.size(), (std::size_t{17} << 20) + pics[0].size());
  EXPECT_EQ(y.size, static_cast<std::int64_t>(y.bytes.size()));
  // A JPEG starts with 0xFF, so the first byte that is not zero must be the picture's first. A
  // lost or doubled block would move it.
  EXPECT_EQ(y.bytes.find_first_not_of('\0'), std::size_t{17} << 20);
  EXPECT_TRUE(y.bytes.compare(std::size_t{17} << 20, std::string::npos, pics[0]) == 0);
  EXPECT_TRUE(result.notes.empty());
}

// The pictures together hold well over 20000 bytes, so 5000 runs out partway through the file. A
// stream may come cut, but the sum of what is yielded must stay within the limit.
TEST_F(PdfFixture, TheUnpackLimitStopsQpdf) {
  const auto result = open("plain.pdf", 5000);
  EXPECT_TRUE(result.limitReached);
  EXPECT_LT(result.inner.size(), expected.size());
  std::int64_t yielded = 0;
  for (const auto& y : result.inner) yielded += static_cast<std::int64_t>(y.bytes.size());
  EXPECT_LE(yielded, 5000);
}

TEST(PdfLayer, NoPdfGivesANoteAndNothingElse) {
  fixtures::TempDir dir;
  // The layer is opened without asking for a bid, so even bytes that are plainly no PDF reach it.
  // The third row has a valid signature but no objects, which shows that the signature alone is
  // not enough.
  for (const auto& [name, bytes] :
       {std::pair{"random", fixtures::randomBytes(5000, 3)}, std::pair{"empty", std::string()},
        std::pair{"header only", std::string("%PDF-1.7\n%%EOF\n")}}) {
    SCOPED_TRACE(name);
    fixtures::writeFile(dir / "x.pdf", bytes);
    PdfLayer layer;
    const auto result = openLayer(layer, (dir / "x.pdf").string());
    EXPECT_TRUE(result.inner.empty());
    ASSERT_FALSE(result.notes.empty());
    EXPECT_EQ(result.notes[0].kind, Note::Kind::Unreadable);
    // Without a file to read (the walk could not make one), nothing at all.
    const auto streamed = openLayer(layer, (dir / "x.pdf").string(), -1, true);
    EXPECT_TRUE(streamed.inner.empty());
    EXPECT_TRUE(streamed.notes.empty());
  }
}

// A signature at the very start gets the full bid and one after 300 other bytes a little less,
// since a PDF may have something before its header. After 2000 bytes it no longer counts.
// PostScript, which also starts with "%", gets nothing.
TEST(PdfLayer, BidsOnThePdfSignature) {
  PdfLayer layer;
  EXPECT_EQ(layer.bid("%PDF-1.4\n"), 100);
  EXPECT_EQ(layer.bid(std::string(300, ' ') + "%PDF-1.4\n"), 90);
  EXPECT_EQ(layer.bid(std::string(2000, ' ') + "%PDF-1.4\n"), 0);
  EXPECT_EQ(layer.bid("%!PS-Adobe-3.0"), 0);
  EXPECT_EQ(layer.bid(""), 0);
}

}  // namespace
}  // namespace mabrel

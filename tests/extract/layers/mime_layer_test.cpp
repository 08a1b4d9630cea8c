// Tests of the mail layer: an mbox and a single message written by Python's
// email and mailbox packages, an MHTML page made as browsers save them, the
// ways names are spelt (RFC 2231, RFC 2047, paths), line breaks of each
// kind, a mail cut short, the limit, and reading that stays bounded.
#include "extract/layers/mime_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testing/jpeg_fixtures.h"
#include "testing/layer_harness.h"
#include "testing/temp_dir.h"
#include "tools.h"

namespace mabrel {
namespace {

using testing_support::openLayer;
using testing_support::Yielded;

// Size and content both come from the arguments, so a test that must tell its parts apart passes a
// different seed for each; MailWriter uses 1 to 4.
std::string picture(std::uint32_t seed, std::size_t entropy = 1500) {
  return fixtures::makePicture({entropy, fixtures::Frame::Baseline, true, seed});
}

// Keeps the order in which the layer yielded the parts, so a comparison with a list checks order
// and count as well as spelling.
std::vector<std::string> names(const testing_support::LayerResult& result) {
  std::vector<std::string> out;
  for (const auto& y : result.inner) out.push_back(y.name);
  return out;
}

// --- Mail written by Python -------------------------------------------------

constexpr const char* kMailWriter = R"(import mailbox, sys, email.policy
from email.message import EmailMessage
pics = [open('p%d.jpg' % i, 'rb').read() for i in range(1, 5)]
def message(subject):
    m = EmailMessage()
    m['From'] = 'a@example.com'
    m['To'] = 'b@example.com'
    m['Subject'] = subject
    return m
m1 = message('one')
m1.set_content('Hello\n')
m1.add_attachment(pics[0], maintype='image', subtype='jpeg', filename='photo.jpg')
m2 = message('two')
m2.set_content('From the start of this line\n')
m2.add_attachment(pics[1], maintype='image', subtype='jpeg', filename='\u5199\u771f.jpg')
m2.add_attachment(pics[2], maintype='image', subtype='jpeg')
m3 = message('three')
html = '<p>a picture: <img src="data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==" alt="x"> ' + 'and text ' * 20 + '</p>'
m3.set_content(html, subtype='html', cte='quoted-printable')
inner = message('inner')
inner.set_content('forwarded')
inner.add_attachment(pics[3], maintype='image', subtype='jpeg', filename='inner.jpg')
m3.add_attachment(inner)
box = mailbox.mbox('mail.mbox')
for m in (m1, m2, m3):
    box.add(m)
box.flush()
box.close()
open('one.eml', 'wb').write(m1.as_bytes(policy=email.policy.SMTP))
open('html.txt', 'w').write(html)
)";

class MailWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::findTool("python3")) GTEST_SKIP() << "python3 is not installed";
    for (std::uint32_t i = 1; i <= 4; ++i) {
      // Entropy of 1700, 2400, 3100 and 3800 gives each picture its own length. The files must be
      // on disk before the script runs, as it opens p1.jpg to p4.jpg by relative name.
      pics.push_back(picture(i, 1000 + 700 * i));
      fixtures::writeFile(dir / ("p" + std::to_string(i) + ".jpg"), pics.back());
    }
    const auto made = fixtures::runPython(kMailWriter, {}, dir.path());
    ASSERT_TRUE(made.ok) << made.err;
  }
  fixtures::TempDir dir;
  std::vector<std::string> pics;
};

// Part numbers count the leaves of a message, yielded or not: the plain text of message two is
// part 1, which is why its nameless picture is "part 3". Plain text without a transfer encoding
// yields nothing. The picture inside the forwarded message is named under the outer one,
// "#3/inner.jpg", and the body line that starts with "From" must not open a message of its own, or
// the third would no longer be #3.
TEST_F(MailWriter, EveryEncodedPartOfAnMboxIsNamedByMessageAndPart) {
  MimeLayer layer;
  const auto result = openLayer(layer, (dir / "mail.mbox").string());
  ASSERT_EQ(names(result), (std::vector<std::string>{"#1/photo.jpg", "#2/\u5199\u771f.jpg",
                                                     "#2/part 3", "#3/part 1",
                                                     "#3/inner.jpg"}));
  EXPECT_EQ(result.inner[0].bytes, pics[0]);
  EXPECT_EQ(result.inner[1].bytes, pics[1]);
  EXPECT_EQ(result.inner[2].bytes, pics[2]);
  // set_content ends the text with a line break that html.txt does not have, so trailing breaks go
  // before the comparison. What is left must match exactly: the "=" signs written as =3D and the
  // soft breaks in the long line both have to be undone.
  std::string html = result.inner[3].bytes;
  while (!html.empty() && (html.back() == '\n' || html.back() == '\r')) html.pop_back();
  EXPECT_EQ(html, fixtures::readFile(dir / "html.txt"));
  EXPECT_EQ(result.inner[4].bytes, pics[3]);
  EXPECT_TRUE(result.notes.empty());
  // A lower bound only: the layer may count bytes it decoded but did not yield, yet never fewer
  // than came out.
  std::int64_t decoded = 0;
  for (const auto& y : result.inner) decoded += static_cast<std::int64_t>(y.bytes.size());
  EXPECT_GE(result.unpacked, decoded);
}

// A file that is one message gets no "#1/" before its names. The same mail is read three times,
// differing in nothing but its line breaks, and must give the same single picture each time.
TEST_F(MailWriter, OneMessageNamesItsPartsAlone) {
  MimeLayer layer;
  const std::string mail = fixtures::readFile(dir / "one.eml");
  // Without CRLF in the source the three variants below would not differ, and the test would pass
  // without trying anything.
  ASSERT_NE(mail.find("\r\n"), std::string::npos);  // as sent: CRLF
  // The same message with each kind of line break.
  std::string lf;
  // Drops the '\r' of each CRLF pair and keeps the '\n' that follows: "a\r\nb" becomes "a\nb". A
  // '\r' standing alone would stay.
  for (std::size_t i = 0; i < mail.size(); ++i) {
    if (mail.compare(i, 2, "\r\n") != 0) lf += mail[i];
  }
  // Built from the LF text rather than from the mail, where replacing '\n' would turn each CRLF
  // into two '\r' and so add an empty line after every line.
  std::string cr = lf;
  std::replace(cr.begin(), cr.end(), '\n', '\r');
  for (const auto& [kind, text] : {std::pair{"CRLF", mail}, std::pair{"LF", lf}, std::pair{"CR", cr}}) {
    SCOPED_TRACE(kind);
    fixtures::writeFile(dir / "m.eml", text);
    const auto result = openLayer(layer, (dir / "m.eml").string());
    // Compares whole Yielded values in a list of one, so the "Hello" text turning up as a second
    // part would fail here too.
    EXPECT_EQ(result.inner, (std::vector<Yielded>{{"photo.jpg", pics[0], -1, -1}}));
  }
}

TEST_F(MailWriter, CutMailGivesThePartAsFarAsItGoes) {
  MimeLayer layer;
  const std::string mail = fixtures::readFile(dir / "one.eml");
  // A JPEG starts with the bytes FF D8 FF, which base64 spells "/9j/", so this finds the first
  // character of the encoded picture.
  const std::size_t body = mail.find("/9j/");
  ASSERT_NE(body, std::string::npos);
  // With 76 digits and a CRLF to a line, 1000 characters are 12 full lines and 64 digits more: 976
  // digits, or 732 bytes. The bound of 600 below leaves room for a decoder that holds back its
  // last block. The closing boundary is cut off as well.
  fixtures::writeFile(dir / "cut.eml", mail.substr(0, body + 1000));
  const auto result = openLayer(layer, (dir / "cut.eml").string());
  ASSERT_EQ(result.inner.size(), 1u);
  const std::string& got = result.inner[0].bytes;
  EXPECT_GT(got.size(), 600u);
  EXPECT_EQ(got, pics[0].substr(0, got.size()));
}

// The first two pictures, of entropy 1700 and 2400, together pass 3000 bytes, so the limit falls
// no later than the second part. The part it falls in may come cut.
TEST_F(MailWriter, TheUnpackLimitEndsTheLookInside) {
  MimeLayer layer;
  const auto result = openLayer(layer, (dir / "mail.mbox").string(), 3000);
  EXPECT_TRUE(result.limitReached);
  EXPECT_LE(result.inner.size(), 2u);
  // The index serves both lists because the first two encoded parts of the mbox are pics[0] and
  // pics[1]. An empty or cut part passes as long as it is a true beginning.
  for (std::size_t i = 0; i < result.inner.size(); ++i) {
    EXPECT_EQ(result.inner[i].bytes, pics[i].substr(0, result.inner[i].bytes.size()));
  }
}

// --- MHTML ----------------------------------------------------------------------

constexpr const char* kPageWriter = R"(import sys, email.policy
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.mime.image import MIMEImage
page = MIMEMultipart('related', type='text/html')
page['From'] = '<Saved by Blink>'
page['Snapshot-Content-Location'] = 'https://example.com/a.html'
page['Subject'] = 'A page'
del page['MIME-Version']
page['MIME-Version'] = '1.0'
from email.message import MIMEPart
html = MIMEPart()
html.set_content('<html><img src="img/cat%20one.jpg"></html>', subtype='html', cte='quoted-printable')
html['Content-Location'] = 'https://example.com/a.html'
page.attach(html)
img = MIMEImage(open('p1.jpg', 'rb').read(), 'jpeg')
img['Content-Location'] = 'https://example.com/img/cat%20one.jpg?size=2#top'
page.attach(img)
open('page.mhtml', 'wb').write(page.as_bytes(policy=email.policy.SMTP))
)";

TEST(MimeLayer, SavedPageGivesItsResourcesByLocation) {
  fixtures::TempDir dir;
  if (!fixtures::findTool("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::string pic = picture(7);
  fixtures::writeFile(dir / "p1.jpg", pic);
  const auto made = fixtures::runPython(kPageWriter, {}, dir.path());
  ASSERT_TRUE(made.ok) << made.err;
  const std::string page = fixtures::readFile(dir / "page.mhtml");
  MimeLayer layer;
  // The bid gets no more than the first kLayerHeadBytes of the page, so the headers alone must be
  // enough to win it.
  EXPECT_GE(layer.bid(page.substr(0, kLayerHeadBytes)), 80);
  const auto result = openLayer(layer, (dir / "page.mhtml").string());
  ASSERT_EQ(names(result), (std::vector<std::string>{"a.html", "cat one.jpg"}));
  // The link inside the HTML keeps its "%20": only names are decoded that way, not content. The
  // closing CRLF comes from set_content and the SMTP policy and belongs to the part.
  EXPECT_EQ(result.inner[0].bytes, "<html><img src=\"img/cat%20one.jpg\"></html>\r\n");
  EXPECT_EQ(result.inner[1].bytes, pic);
}

// --- Names ------------------------------------------------------------------------

TEST(MimeLayer, PartNamesAreDecodedAndStripped) {
  // `fields` goes into the part's header as it stands, so it may hold a folded line or a second
  // header field; `name` is what the layer must call the part.
  struct Case {
    const char* fields;
    const char* name;
  };
  // Each row adds one rule. In "caf=E9_au_lait.jpg" the =E9 is a Latin-1 byte and each "_" a
  // space. Whitespace between two adjacent encoded words vanishes, so the folded pair joins
  // without a gap. A Content-Type name serves when the disposition has no filename. If any piece
  // is in a charset the layer does not decode, the whole name is given up for "part 1", not
  // shortened to ".jpg".
  const Case cases[] = {
      {"Content-Disposition: attachment; filename=\"a b.jpg\"", "a b.jpg"},
      {"Content-Disposition: attachment; filename=plain.jpg", "plain.jpg"},
      {"Content-Disposition: attachment;\r\n filename*=UTF-8''%E5%86%99%E7%9C%9F.jpg",
       "\u5199\u771f.jpg"},
      {"Content-Disposition: attachment; filename*0*=UTF-8''%E5%86%99;\r\n filename*1=\".jpg\"",
       "\u5199.jpg"},
      {"Content-Disposition: attachment;\r\n filename=\"=?UTF-8?B?5YaZ55yf?=\r\n =?UTF-8?Q?=2Ejpg?=\"",
       "\u5199\u771f.jpg"},
      {"Content-Disposition: inline; filename=\"=?iso-8859-1?q?caf=E9_au_lait.jpg?=\"",
       "caf\u00e9 au lait.jpg"},
      {"Content-Disposition: attachment; filename=\"C:\\Users\\me\\Pictures\\a.jpg\"", "a.jpg"},
      {"Content-Disposition: attachment; filename=\"../../etc/x.jpg\"", "x.jpg"},
      {"Content-Disposition: attachment\r\nContent-Type: image/jpeg; name=\"by-type.jpg\"",
       "by-type.jpg"},
      {"Content-Type: image/jpeg; name=\"=?utf-8?b?0YTQvtGC0L4uanBn?=\"", "\u0444\u043e\u0442\u043e.jpg"},
      // A charset not spelt here, a name of dots, none at all: the part's number.
      {"Content-Disposition: attachment; filename=\"=?ISO-2022-JP?B?GyRCPEw/PxsoQg==?=.jpg\"",
       "part 1"},
      {"Content-Disposition: attachment; filename*=iso-2022-jp''%1B%24B%3CL%1B%28B.jpg", "part 1"},
      {"Content-Disposition: attachment; filename=\"..\"", "part 1"},
      {"Content-Type: image/jpeg", "part 1"},
  };
  const std::string pic = picture(3, 300);
  std::string body;
  {
    // 76 columns, as mailers write it.
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < pic.size(); i += 3) {
      // The step through unsigned char matters where char is signed: a byte such as 0xFF would
      // otherwise widen to 0xFFFFFFFF and spoil the other digits of its group.
      std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(pic[i])) << 16;
      const std::size_t n = std::min<std::size_t>(3, pic.size() - i);
      if (n > 1) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(pic[i + 1])) << 8;
      if (n > 2) v |= static_cast<unsigned char>(pic[i + 2]);
      // A group of n bytes gives n + 1 digits and then '=' up to four: one byte makes two digits
      // and "==", two make three and "=". The shifts run 18, 12, 6, 0 over the 24 bits.
      for (std::size_t k = 0; k < 4; ++k) text += k <= n ? a[(v >> (18 - 6 * k)) & 63] : '=';
    }
    for (std::size_t i = 0; i < text.size(); i += 76) body += text.substr(i, 76) + "\r\n";
  }
  fixtures::TempDir dir;
  MimeLayer layer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // The boundary itself starts with "==", so its delimiter line reads "--==b". The preamble and
    // epilogue lie outside the parts and must not come out as one.
    const std::string mail = std::string("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                                         "boundary=\"==b\"\r\n\r\npreamble\r\n--==b\r\n") +
                             c.fields + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + body +
                             "--==b--\r\nepilogue\r\n";
    fixtures::writeFile(dir / "m.eml", mail);
    const auto result = openLayer(layer, (dir / "m.eml").string());
    EXPECT_EQ(result.inner, (std::vector<Yielded>{{c.name, pic, -1, -1}}));
  }
}

// --- Bids -------------------------------------------------------------------------

TEST(MimeLayer, BidsOnAMailsHeadOnly) {
  struct Case {
    const char* name;
    std::string head;
    int least;  // at least this much
    int most;
  };
  // The zero rows come close to mail on purpose: "From here on" opens like an mbox but has no
  // sender and date, and the HTTP head has a mail-like field after a status line. Bare headers
  // must land between 50 and 60, below the rows with firmer signs of mail.
  const Case cases[] = {
      {"mbox", "From a@example.com Sat Jan  1 00:00:00 2000\nFrom: a\nSubject: x\n\nbody", 90, 100},
      {"eml", "Received: from x by y; Sat, 1 Jan 2000\r\nFrom: a\r\n\r\n", 80, 100},
      {"eml, folded", "Return-Path: <a@b>\r\nReceived: from x\r\n\tby y\r\nMIME-Version: 1.0\r\n", 80, 100},
      {"mhtml", "From: <Saved by Blink>\r\nSnapshot-Content-Location: https://a/\r\n"
                "Content-Type: multipart/related;\r\n\ttype=\"text/html\"; boundary=\"x\"\r\n", 80, 100},
      {"bare headers", "From: a\nDate: b\nSubject: c\n\n", 50, 60},
      {"text", "From here on, a text.\nAnd more.\n", 0, 0},
      {"html", "<!DOCTYPE html><html>", 0, 0},
      {"http", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", 0, 0},
      {"only x-", "X-Thing: 1\nX-Other: 2\n\n", 0, 0},
      {"jpeg", picture(1, 100), 0, 0},
      {"empty", "", 0, 0},
  };
  MimeLayer layer;
  for (const auto& c : cases) {
    const int bid = layer.bid(c.head);
    EXPECT_GE(bid, c.least) << c.name;
    EXPECT_LE(bid, c.most) << c.name;
  }
}

// --- Bounds -----------------------------------------------------------------------

// Counts how far the layer has read its input.
class CountingInput final : public LayerInput {
 public:
  explicit CountingInput(std::string bytes) : stream_(std::move(bytes)) {}
  ByteStream& stream() override { return stream_; }
  // No file and no size, so the layer has only the stream to go by, and everything it takes passes
  // through the counter.
  std::optional<std::string> file() override { return std::nullopt; }
  std::int64_t size() const override { return -1; }
  std::size_t consumed() const { return stream_.at; }

 private:
  struct Stream final : ByteStream {
    explicit Stream(std::string b) : bytes(std::move(b)) {}
    // Gives less than asked near the end and 0 once the bytes are used up. `at` never passes the
    // size, so the subtraction cannot wrap.
    std::size_t read(char* dst, std::size_t n) override {
      const std::size_t take = std::min(n, bytes.size() - at);
      std::memcpy(dst, bytes.data() + at, take);
      at += take;
      return take;
    }
    std::string bytes;
    std::size_t at = 0;
  };
  Stream stream_;
};

struct QuietContext final : LayerContext {
  // Returning true lets the layer go on however much it unpacks, so no limit cuts the reading
  // short in this test.
  bool unpacked(std::int64_t) override { return true; }
  void note(Note) override {}
  void pump() override {}
};

TEST(MimeLayer, ReadsItsInputOnlyAsFarAsThePartBeingRead) {
  // Three messages, the middle one with 6 MiB of picture; the visitor reads
  // the first and third parts, not the second.
  const std::string big = fixtures::makePicture({6 << 20, fixtures::Frame::Baseline, true, 4});
  std::string text;
  {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string line;
    // Encodes whole groups of three only, leaving up to two bytes off the end, so no '=' is
    // needed. big_size is rounded down in the same way.
    for (std::size_t i = 0; i + 3 <= big.size(); i += 3) {
      const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(big[i])) << 16 |
                              static_cast<std::uint32_t>(static_cast<unsigned char>(big[i + 1])) << 8 |
                              static_cast<unsigned char>(big[i + 2]);
      for (int k = 18; k >= 0; k -= 6) line += a[(v >> k) & 63];
      // Each round adds four digits and 76 is a multiple of four, so the test cannot be stepped
      // over. A full line is 57 picture bytes in 77 characters, the ratio the visitor uses.
      if (line.size() == 76) {
        text += line + "\n";
        line.clear();
      }
    }
    text += line + "\n";
  }
  // The three names are equally long, so all messages have the same length and `each` gives the
  // start of any of them. The last line break leaves an empty line before the next "From " line.
  const auto message = [&](const std::string& name) {
    return "From x Sat Jan  1 00:00:00 2000\nMIME-Version: 1.0\nContent-Type: image/jpeg\n"
           "Content-Disposition: attachment; filename=" + name +
           "\nContent-Transfer-Encoding: base64\n\n" + text + "\n";
  };
  CountingInput input(message("a.jpg") + message("b.jpg") + message("c.jpg"));
  const std::size_t each = message("a.jpg").size();
  QuietContext context;
  struct Visitor final : InnerVisitor {
    CountingInput& input;
    std::size_t each;
    std::vector<std::string> seen;
    std::size_t worstLead = 0;
    Visitor(CountingInput& i, std::size_t e) : input(i), each(e) {}
    void inner(const std::string& name, ByteStream& bytes, std::int64_t) override {
      seen.push_back(name);
      // Returning with the stream untouched leaves it to the layer to get past the rest of this
      // part and find the third message.
      if (name == "#2/b.jpg") return;  // not read at all
      // The current name is already in `seen`, and the unread part counts as well: for the third
      // message this is 2 * each.
      const std::size_t start = (seen.size() - 1) * each;
      std::size_t decoded = 0;
      char block[4096];
      while (const std::size_t got = bytes.read(block, sizeof block)) {
        decoded += got;
        // How far the input has been read beyond what this part's decoded
        // bytes took.
        const std::size_t taken = start + decoded / 57 * 77;
        // After a first block of 4096 bytes, 71 full lines or 5467 characters count as taken.
        // Message headers are not counted, so they show up as lead. The comparison comes first
        // because the difference is unsigned.
        if (input.consumed() > taken) worstLead = std::max(worstLead, input.consumed() - taken);
      }
      EXPECT_GE(decoded, big_size);
    }
    std::size_t big_size = 0;
  } visitor(input, each);
  visitor.big_size = big.size() / 3 * 3;
  MimeLayer().open(input, context, visitor);
  EXPECT_EQ(visitor.seen, (std::vector<std::string>{"#1/a.jpg", "#2/b.jpg", "#3/c.jpg"}));
  // One encoded picture takes about 8 MiB, so a layer that gathered a whole part before handing it
  // on would be far over this bound.
  EXPECT_LT(visitor.worstLead, 256u * 1024);
  // The input is read to its very end, past the part nobody read and the last one.
  EXPECT_EQ(input.consumed(), 3 * each);
}

}  // namespace
}  // namespace mabrel

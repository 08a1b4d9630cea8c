// mabrel-extract --archives --verify on containers written by each kind's
// real tool (Python's mailbox, qpdf, sqlite3, mkfs.vfat and mtools, git,
// gzip), run in-process with every layer this build has: each picture put in
// comes out whole, once, named in the listing by where it sat, and a plain
// --any-jpeg scan of the same file shows what no byte scan sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/extract_command.h"
#include "platform/path_text.h"
#include "testing/jpeg_fixtures.h"
#include "testing/temp_dir.h"
#include "tools.h"
#include "verify_fixtures.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using fixtures::runPython;
using fixtures::runTool;
using fixtures::writeFile;

// Pictures made here, each different, large enough to span many database
// pages and file-system clusters.
const std::vector<std::string> kPictures = [] {
  std::vector<std::string> p;
  for (unsigned i = 0; i < 3; ++i) {
    p.push_back(fixtures::encodePicture({320 + 16 * static_cast<int>(i), 240, 40 + i}));
  }
  return p;
}();

struct CommandRun {
  int status = 0;
  std::vector<std::string> lines;
  std::vector<std::string> listing;  // the fifth column of each line
  std::vector<std::string> written;  // the bytes of every file written
  std::string err;
};

// One kind of container: the tools it needs, how it is made from the
// pictures in `folder` (p0.jpg, p1.jpg, ...), the container's name, and the
// names the listing must give the pictures, in order.
struct ContainerCase {
  const char* label;
  std::vector<std::string> tools;
  std::string container;
  std::function<::testing::AssertionResult(const fs::path& folder)> make;
  std::vector<std::string> names;
};

void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.label; }

::testing::AssertionResult ran(const fixtures::ToolRun& run) {
  if (run.ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << run.err << run.out;
}

// Runs each step, a program and its arguments, in `folder`, up to the first
// that fails.
::testing::AssertionResult ranEach(const std::vector<std::vector<std::string>>& steps,
                                   const fs::path& folder) {
  for (const std::vector<std::string>& step : steps) {
    const auto done = runTool(step[0], {step.begin() + 1, step.end()}, folder);
    if (!done.ok) return ran(done);
  }
  return ::testing::AssertionSuccess();
}

// Why a test that makes a card with the POSIX programs `tools` cannot run
// here; empty when it can.
std::string missingCardTools(std::initializer_list<const char*> tools) {
#ifdef _WIN32
  (void)tools;
  return "the card is made by POSIX tools";
#else
  for (const char* tool : tools) {
    if (!fixtures::findTool(tool)) return std::string(tool) + " is not installed";
  }
  return "";
#endif
}

// A card image with 512-byte clusters: a small file, a second one after it,
// the first deleted, then the picture p0.jpg: it fills the hole and goes on
// past the second file, in two pieces.
::testing::AssertionResult makeCard(const fs::path& folder) {
  writeFile(folder / "card.img", std::string(4 << 20, '\0'));
  writeFile(folder / "small.bin", std::string(4096, 'x'));
  return ranEach({{"mkfs.vfat", "-s", "1", "card.img"},
                  {"mmd", "-i", "card.img", "::DCIM"},
                  {"mcopy", "-i", "card.img", "small.bin", "::DCIM/HOLE.BIN"},
                  {"mcopy", "-i", "card.img", "small.bin", "::DCIM/KEEP.BIN"},
                  {"mdel", "-i", "card.img", "::DCIM/HOLE.BIN"},
                  {"mcopy", "-i", "card.img", "p0.jpg", "::DCIM/IMG_0001.JPG"}},
                 folder);
}

const ContainerCase kContainers[] = {
    {"MailboxOfTwoMessages",
     {"python3"},
     "mail.mbox",
     [](const fs::path& folder) {
       return ran(runPython(R"(import email.message, mailbox
box = mailbox.mbox("mail.mbox")
for i in range(2):
    m = email.message.EmailMessage()
    m["From"] = "a@example.org"
    m["Subject"] = "photo %d" % i
    m.set_content("see the picture")
    m.add_attachment(open("p%d.jpg" % i, "rb").read(), maintype="image",
                     subtype="jpeg", filename="photo%d.jpg" % i)
    box.add(m)
box.flush()
)",
                            {}, folder));
     },
     {"#1/photo0.jpg", "#2/photo1.jpg"}},
    {"PageWithADataUri",
     {"python3"},
     "page.html",
     [](const fs::path& folder) {
       return ran(runPython(R"(import base64
data = base64.b64encode(open("p0.jpg", "rb").read()).decode()
open("page.html", "w").write('<p><img src="data:image/jpeg;base64,' + data + '"></p>')
)",
                            {}, folder));
     },
     {"@36"}},
    {"EncryptedPdfWithoutAUserPassword",
     {"python3", "qpdf"},
     "book.pdf",
     [](const fs::path& folder) {
       // A page showing the picture as a DCT image, encrypted (AES-256)
       // with an owner password alone, as protected e-books are.
       const auto made = runPython(R"(pic = open("p0.jpg", "rb").read()
objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 320 240] "
        b"/Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>",
        b"<< /Type /XObject /Subtype /Image /Width 320 /Height 240 /ColorSpace /DeviceRGB "
        b"/BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n" % len(pic)
        + pic + b"\nendstream"]
content = b"q 320 0 0 240 0 0 cm /Im0 Do Q"
objs.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
out = b"%PDF-1.4\n"
offsets = []
for i, o in enumerate(objs):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
for o in offsets:
    out += b"%010d 00000 n \n" % o
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
open("plain.pdf", "wb").write(out)
)",
                                   {}, folder);
       if (!made.ok) return ran(made);
       return ran(runTool("qpdf", {"--encrypt", "", "owner", "256", "--", "plain.pdf", "book.pdf"},
                          folder));
     },
     {"obj 5"}},
    {"DatabaseOfBlobsOnSmallPages",
     {"sqlite3"},
     "photos.db",
     [](const fs::path& folder) {
       return ran(runTool("sqlite3",
                          {"-cmd", "PRAGMA page_size=512", "photos.db",
                           "CREATE TABLE photo(id INTEGER PRIMARY KEY, data BLOB);"
                           "INSERT INTO photo(data) VALUES (readfile('p0.jpg')), (readfile('p1.jpg'));"},
                          folder));
     },
     {"photo/1/data", "photo/2/data"}},
    {"CardImageWithAFragmentedFile",
     {"mkfs.vfat", "mcopy", "mdel", "mmd"},
     "card.img",
     makeCard,
     {"DCIM/IMG_0001.JPG"}},
    // The image's files are found once, though the zlib probe sees the
    // gzip stream the source is.
    {"GzippedCardImage",
     {"mkfs.vfat", "mcopy", "mdel", "mmd", "gzip"},
     "card.img.gz",
     [](const fs::path& folder) {
       if (auto made = makeCard(folder); !made) return made;
       return ran(runTool("gzip", {"-k", "card.img"}, folder));
     },
     {"card.img/DCIM/IMG_0001.JPG"}},
    {"GitPackAfterGc",
     {"git"},
     "pack.pack",
     [](const fs::path& folder) {
       const fs::path repo = folder / "repo";
       fs::create_directory(repo);
       fs::copy_file(folder / "p0.jpg", repo / "p0.jpg");
       for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
                {"init", "-q"},
                {"add", "p0.jpg"},
                {"-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-q", "-m", "p"},
                {"gc", "-q"}}) {
         const auto done = runTool("git", step, repo);
         if (!done.ok) return ran(done);
       }
       for (const auto& entry : fs::directory_iterator(repo / ".git" / "objects" / "pack")) {
         if (entry.path().extension() == ".pack") {
           fs::copy_file(entry.path(), folder / "pack.pack");
           return ::testing::AssertionSuccess();
         }
       }
       return ::testing::AssertionFailure() << "git gc made no pack";
     },
     {"@"}},
    {"GzipWhoseContentStartsWithAZeroBlock",
     {"gzip"},
     "image.bin.gz",
     [](const fs::path& folder) {
       writeFile(folder / "image.bin", std::string(512, '\0') + kPictures[0]);
       return ran(runTool("gzip", {"-k", "image.bin"}, folder));
     },
     {"image.bin"}},
};

class CommandTest : public ::testing::Test {
 protected:
  CommandRun run(std::vector<std::string> args) {
    std::ostringstream out;
    std::ostringstream err;
    CommandRun r;
    r.status = runExtractCommand(args, out, err, /*errIsTerminal=*/false);
    r.err = err.str();
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
      r.lines.push_back(line);
      const std::size_t tab = line.rfind('\t');
      r.listing.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return r;
  }
  static std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> bytes;
    for (const auto& entry : fs::directory_iterator(folder)) {
      bytes.push_back(fixtures::readFile(entry.path()));
    }
    return bytes;
  }

  fixtures::TempDir dir;
};

class ContainersCommandTest : public CommandTest,
                              public ::testing::WithParamInterface<ContainerCase> {};

TEST_P(ContainersCommandTest, EveryPictureComesOutWholeOnceNamedByWhereItSat) {
  const ContainerCase& c = GetParam();
#ifdef _WIN32
  GTEST_SKIP() << "the containers are made by POSIX tools";
#endif
  for (const std::string& tool : c.tools) {
    if (!fixtures::findTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const fs::path made = dir / "made";
  fs::create_directory(made);
  for (std::size_t i = 0; i < kPictures.size(); ++i) {
    writeFile(made / ("p" + std::to_string(i) + ".jpg"), kPictures[i]);
  }
  ASSERT_TRUE(c.make(made));
  const std::string container = fromPath(made / c.container);

  const CommandRun listed = run({"-l", "--archives", "--verify", container});
  ASSERT_EQ(listed.status, kExitSuccess);
  ASSERT_EQ(listed.listing.size(), c.names.size());
  for (std::size_t i = 0; i < c.names.size(); ++i) {
    // A probe's find is named by its offset, which the tool decides.
    if (c.names[i] == "@") {
      EXPECT_EQ(listed.listing[i].rfind('@', 0), 0u) << listed.listing[i];
    } else {
      EXPECT_EQ(listed.listing[i], c.names[i]);
    }
  }

  const fs::path out = dir / "out";
  fs::create_directory(out);
  ASSERT_EQ(run({"-q", "-d", fromPath(out), "--archives", "--verify", container}).status,
            kExitSuccess);
  std::vector<std::string> written = filesIn(out);
  std::vector<std::string> expected(kPictures.begin(),
                                    kPictures.begin() + static_cast<std::ptrdiff_t>(c.names.size()));
  std::sort(written.begin(), written.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(written == expected) << written.size() << " files written";

  // What a byte scan of the container gets whole: none of these, where the
  // container cuts, encodes or compresses its pictures.
  const fs::path raw = dir / "raw";
  fs::create_directory(raw);
  ASSERT_EQ(run({"-q", "-d", fromPath(raw), "--any-jpeg", container}).status, kExitSuccess);
  for (const std::string& bytes : filesIn(raw)) {
    EXPECT_EQ(std::count(kPictures.begin(), kPictures.end(), bytes), 0)
        << "a byte scan found a picture whole: the case shows nothing of its layer";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ContainersCommandTest, ::testing::ValuesIn(kContainers),
                         [](const auto& info) { return std::string(info.param.label); });

// A card's pictures that the raw scan of its image would find too are
// written once, named by their paths and numbered first; a picture in free
// space, which no file holds, comes from the raw scan, named by its offset.
TEST_F(CommandTest, ACardsPicturesAreNamedByTheirPathsAndWrittenOnce) {
  const std::string why = missingCardTools({"mkfs.vfat", "mcopy", "mdel", "mmd"});
  if (!why.empty()) GTEST_SKIP() << why;
  const fs::path made = dir / "made";
  fs::create_directory(made);
  for (std::size_t i = 0; i < kPictures.size(); ++i) {
    writeFile(made / ("p" + std::to_string(i) + ".jpg"), kPictures[i]);
  }
  // p0 in two pieces, p1 in one, p2 in clusters no file holds.
  ASSERT_TRUE(makeCard(made));
  ASSERT_TRUE(ran(runTool("mcopy", {"-i", "card.img", "p1.jpg", "::DCIM/IMG_0002.JPG"}, made)));
  constexpr std::size_t kFree = 3 << 20;
  std::string card = fixtures::readFile(made / "card.img");
  ASSERT_EQ(card.substr(kFree, kPictures[2].size()), std::string(kPictures[2].size(), '\0'));
  card.replace(kFree, kPictures[2].size(), kPictures[2]);
  writeFile(made / "card.img", card);
  const std::string container = fromPath(made / "card.img");

  const CommandRun listed = run({"-l", "--archives", "--verify", container});
  ASSERT_EQ(listed.status, kExitSuccess);
  EXPECT_EQ(listed.listing, (std::vector<std::string>{"DCIM/IMG_0001.JPG", "DCIM/IMG_0002.JPG", ""}));
  ASSERT_EQ(listed.lines.size(), 3u);
  EXPECT_EQ(listed.lines[2].substr(0, 4), "003\t");
  EXPECT_EQ(listed.lines[2].substr(4, listed.lines[2].find('\t', 4) - 4), std::to_string(kFree));
  // The raw scan does not look at the files' clusters again: the first piece
  // of p0, cut where the second file lies, is no incomplete picture of its own.
  EXPECT_EQ(listed.err, "") << listed.err;

  // Unverified, p1 (in one piece) is copied from where it lies on the card,
  // p0 from the bytes its file's reading gave.
  for (const bool verify : {true, false}) {
    SCOPED_TRACE(verify ? "verified" : "unverified");
    const fs::path out = dir / (verify ? "verified" : "unverified");
    fs::create_directory(out);
    std::vector<std::string> args = {"-q", "-d", fromPath(out), "--archives", container};
    if (verify) args.push_back("--verify");
    ASSERT_EQ(run(args).status, kExitSuccess);
    std::vector<std::string> written = filesIn(out);
    std::vector<std::string> expected = kPictures;
    std::sort(written.begin(), written.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(written == expected) << written.size() << " files written";
  }
}

// A picture that is both a file of a card and a member of a zip on it is
// written once, whichever comes first: known again by where it lies on the
// card, or by its bytes.
TEST_F(CommandTest, APictureBothOnACardAndInAZipThereIsWrittenOnce) {
  const std::string why = missingCardTools({"mkfs.vfat", "mcopy", "mmd", "python3"});
  if (!why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::vector<std::string> copied;  // in this order, into DCIM
    std::string listed;
  };
  const Case cases[] = {
      {"zip after", {"p1.jpg", "a.zip"}, "DCIM/p1.jpg"},
      {"zip first", {"a.zip", "p1.jpg"}, "DCIM/a.zip/p1.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path made = dir / c.name;
    fs::create_directory(made);
    writeFile(made / "p1.jpg", kPictures[1]);
    ASSERT_TRUE(ran(runPython(R"(import zipfile
with zipfile.ZipFile("a.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.write("p1.jpg")
)",
                              {}, made)));
    writeFile(made / "card.img", std::string(4 << 20, '\0'));
    std::vector<std::vector<std::string>> steps{{"mkfs.vfat", "-s", "1", "card.img"},
                                                {"mmd", "-i", "card.img", "::DCIM"}};
    for (const std::string& file : c.copied) steps.push_back({"mcopy", "-i", "card.img", file, "::DCIM/"});
    ASSERT_TRUE(ranEach(steps, made));
    const CommandRun listed = run({"-l", "--archives", fromPath(made / "card.img")});
    ASSERT_EQ(listed.status, kExitSuccess);
    EXPECT_EQ(listed.listing, std::vector<std::string>{c.listed});
  }
}

// A card's large file in two pieces (the first in a deleted file's
// clusters, the rest past another file) is probed as it lies on the card,
// across the gap: a data URI astride it is found, named by the file's path.
TEST_F(CommandTest, ALargeFileInPiecesOnACardIsProbedWhole) {
  const std::string why = missingCardTools({"mkfs.vfat", "mcopy", "mdel", "mmd", "python3"});
  if (!why.empty()) GTEST_SKIP() << why;
  const fs::path made = dir / "made";
  fs::create_directory(made);
  writeFile(made / "p0.jpg", kPictures[0]);
  // The picture's base64 begins 3,000 bytes before the first MiB ends.
  ASSERT_TRUE(ran(runPython(R"(import base64
data = base64.b64encode(open("p0.jpg", "rb").read()).decode()
head = "<p>" + ("lorem ipsum\n" * 90000)[: (1 << 20) - 3000 - 3 - 33]
page = head + '<img src="data:image/jpeg;base64,' + data + '">' + "lorem\n" * 40000
open("page.html", "w").write(page)
)",
                            {}, made)));
  writeFile(made / "a.bin", std::string(1 << 20, 'a'));
  writeFile(made / "b.bin", std::string(64 << 10, 'b'));
  writeFile(made / "card.img", std::string(8 << 20, '\0'));
  ASSERT_TRUE(ranEach({{"mkfs.vfat", "-s", "1", "card.img"},
                       {"mmd", "-i", "card.img", "::DCIM"},
                       {"mcopy", "-i", "card.img", "a.bin", "::DCIM/A.BIN"},
                       {"mcopy", "-i", "card.img", "b.bin", "::DCIM/B.BIN"},
                       {"mdel", "-i", "card.img", "::DCIM/A.BIN"},
                       {"mcopy", "-i", "card.img", "page.html", "::DCIM/page.html"}},
                      made));
  const std::string page = fixtures::readFile(made / "page.html");
  const std::size_t data = page.find("base64,") + 7;
  ASSERT_LT(data, std::size_t{1} << 20);
  const std::string card = fixtures::readFile(made / "card.img");
  ASSERT_EQ(card.find(page.substr(data, 4000)), std::string::npos) << "the page is not in pieces";

  const CommandRun listed = run({"-l", "--archives", fromPath(made / "card.img")});
  ASSERT_EQ(listed.status, kExitSuccess);
  EXPECT_EQ(listed.listing, std::vector<std::string>{"DCIM/page.html/@" + std::to_string(data)});
}

}  // namespace
}  // namespace mabrel

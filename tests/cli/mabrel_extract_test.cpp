// The mabrel-extract program itself, run as a separate process on generated
// sources: byte-exact pictures, the listing, the streams and exit statuses,
// with the window's rule and with --any-jpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "cli/console_platform.h"
#include "platform/path_text.h"
#include "platform/user_language.h"
#include "testing/child_process.h"
#include "testing/jpeg_fixtures.h"
#include "testing/run_source.h"
#include "testing/temp_dir.h"
#include "testing/texts.h"
#include "testing/windows_paths.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;
using fixtures::readFile;
using fixtures::writeFile;
using testing::entries;
using testing::fileHolds;
using testing::makeSource;

using Result = fixtures::ProgramResult;

class ExtractBinaryTest : public ::testing::Test {
 protected:
  // Runs the program with `args`, standard error not a terminal, its
  // streams in UTF-8 (--utf8) as a script reads them.
  Result run(std::vector<std::string> args) {
    args.insert(args.begin(), "--utf8");
    return fixtures::runProgram({MABREL_EXTRACT_BINARY, args, {}, false}, streams.path());
  }

  std::string at(const std::string& name) const { return fromPath(dir / toPath(name)); }

  fixtures::TempDir dir;
  fixtures::TempDir streams;
};

TEST_F(ExtractBinaryTest, WritesEveryPictureByteForByte) {
  // Pictures across chunk boundaries, one longer than a chunk.
  const auto source = makeSource(40, 9000, 3000);
  fixtures::PictureSpec big;
  big.entropyBytes = 450000;
  const std::string large = fixtures::makePicture(big);
  writeFile(dir / toPath("写真.lzh"), source.bytes + large);
  fs::create_directory(dir / "out");

  const Result r = run({"-d", at("out"), "-s", at("写真.lzh")});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const fs::path sub = dir / "out" / toPath("写真");
  EXPECT_EQ(r.out, " 41個の作成を終了\n作成先は、" + testing::folderText(sub) + " です。\n");
  ASSERT_EQ(entries(sub).size(), 41u);
  for (std::size_t i = 0; i < source.pictures.size(); ++i) {
    const std::string number = (i + 1 < 10 ? "00" : "0") + std::to_string(i + 1);
    EXPECT_TRUE(fileHolds(sub / toPath("写真_" + number + ".jpg"), source.pictures[i])) << number;
  }
  EXPECT_TRUE(fileHolds(sub / toPath("写真_041.jpg"), large));
}

TEST_F(ExtractBinaryTest, ListsWithoutWriting) {
  const auto source = makeSource(3);
  writeFile(dir / "photos.lzh", source.bytes);

  const Result r = run({"--list", at("photos.lzh")});

  EXPECT_EQ(r.status, 0);
  std::string expected;
  for (std::size_t i = 0; i < 3; ++i) {
    expected += "00" + std::to_string(i + 1) + "\t" + std::to_string(source.offsets[i]) + "\t" +
                std::to_string(source.pictures[i].size()) + "\t" + at("photos_00") +
                std::to_string(i + 1) + ".jpg\n";
  }
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"photos.lzh"});
}

TEST_F(ExtractBinaryTest, ExitStatuses) {
  writeFile(dir / "good.lzh", makeSource(1).bytes);
  fs::create_directory(dir / "folder.lzh");

  const Result ok = run({"-q", at("good.lzh")});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out + ok.err, "");

  const Result failed = run({"-q", at("folder.lzh"), at("good.lzh")});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "mabrel-extract: " + at("folder.lzh") +
                            " を読めません。ファイルではなくフォルダです。\n");

  const Result usage = run({"-z", at("good.lzh")});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_NE(usage.err.find("unknown option '-z'"), std::string::npos);

  // In the user's language, which the program and this test read alike.
  const Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind(
                userLanguageIsJapanese() ? "書式: mabrel-extract" : "Usage: mabrel-extract", 0),
            0u);
}

#ifndef _WIN32
// The variables a user's locale is named by, set for the program and given
// back as they were.
class LocaleVariables {
 public:
  LocaleVariables() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~LocaleVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  LocaleVariables(const LocaleVariables&) = delete;
  LocaleVariables& operator=(const LocaleVariables&) = delete;

 private:
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// --help in Japanese where the user's locale is Japanese, and otherwise the
// English one, byte for byte the same as the build's helpText.
TEST_F(ExtractBinaryTest, HelpIsJapaneseWhereTheLocaleIs) {
  const struct {
    const char* variable;
    const char* value;
    bool japanese;
  } cases[] = {
      {"LANG", "ja_JP.UTF-8", true},
      {"LC_MESSAGES", "ja_JP.UTF-8", true},
      {"LANG", "en_US.UTF-8", false},
      {"LC_ALL", "C", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    LocaleVariables clean;
    if (std::string(c.variable) == "LC_ALL") ::setenv("LANG", "ja_JP.UTF-8", 1);  // LC_ALL wins
    ::setenv(c.variable, c.value, 1);
    const Result help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(c.japanese ? "書式: " : "Usage: ", 0), 0u) << help.out;
  }
}
#endif

// A source for --any-jpeg: a picture of every layout the segment walk knows
// (one of them larger than the rule's 1 MiB block), a picture cut before its
// end and, last, a segment whose length points past the source's end.
struct AnyJpegSource {
  std::string bytes;
  std::vector<std::string> pictures;
  std::vector<std::int64_t> offsets;
  std::vector<std::int64_t> incomplete;
};

AnyJpegSource makeAnyJpegSource() {
  AnyJpegSource source;
  auto at = [&] { return static_cast<std::int64_t>(source.bytes.size()); };
  std::uint32_t seed = 1;
  for (const auto& layout : fixtures::kLayouts) {
    source.bytes += fixtures::randomBytes(200 + seed, seed, true);
    if (layout.layout == fixtures::Layout::Lossless) {
      const std::string cut = fixtures::makeLaidOutPicture(fixtures::Layout::Baseline, 99);
      source.incomplete.push_back(at());
      source.bytes += cut.substr(0, cut.size() - 2) + fixtures::randomBytes(50, 98, true);
    }
    const std::size_t entropy = layout.layout == fixtures::Layout::Progressive ? 300000 : 700;
    source.offsets.push_back(at());
    source.pictures.push_back(fixtures::makeLaidOutPicture(layout.layout, seed++, entropy));
    source.bytes += source.pictures.back();
  }
  source.incomplete.push_back(at());
  source.bytes += std::string("\xFF\xD8\xFF\xE0\x40\x00", 6) + "short";
  return source;
}

TEST_F(ExtractBinaryTest, AnyJpegWritesEveryKindWholeAndNamesTheIncomplete) {
  const AnyJpegSource source = makeAnyJpegSource();
  writeFile(dir / "mixed.zip", source.bytes);
  fs::create_directory(dir / "out");

  const Result r = run({"--any-jpeg", "-s", "-d", at("out"), at("mixed.zip")});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const fs::path sub = dir / "out" / "mixed";
  EXPECT_EQ(r.out, " 12個の作成を終了\n 2個は不完全なため作成しませんでした: " +
                       std::to_string(source.incomplete[0]) + ", " +
                       std::to_string(source.incomplete[1]) + "\n作成先は、" +
                       testing::folderText(sub) + " です。\n");
  ASSERT_EQ(entries(sub).size(), 12u);
  for (std::size_t i = 0; i < source.pictures.size(); ++i) {
    const std::string number = (i + 1 < 10 ? "00" : "0") + std::to_string(i + 1);
    EXPECT_TRUE(fileHolds(sub / ("mixed_" + number + ".jpg"), source.pictures[i]))
        << fixtures::kLayouts[i].name;
  }
}

TEST_F(ExtractBinaryTest, AnyJpegListsOnStandardOutputAndNotesTheIncompleteOnStandardError) {
  const AnyJpegSource source = makeAnyJpegSource();
  writeFile(dir / "mixed.zip", source.bytes);
  std::string listing;
  for (std::size_t i = 0; i < source.pictures.size(); ++i) {
    const std::string number = (i + 1 < 10 ? "00" : "0") + std::to_string(i + 1);
    listing += number + "\t" + std::to_string(source.offsets[i]) + "\t" +
               std::to_string(source.pictures[i].size()) + "\t" + at("mixed_") + number + ".jpg\n";
  }

  const Result r = run({"-l", "--any-jpeg", at("mixed.zip")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, listing);
  EXPECT_EQ(r.err, at("mixed.zip") + ": 2個は不完全なため作成しませんでした: " +
                       std::to_string(source.incomplete[0]) + ", " +
                       std::to_string(source.incomplete[1]) + "\n");

  const Result quiet = run({"-lq", "--any-jpeg", at("mixed.zip")});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, listing);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"mixed.zip"});
}

TEST_F(ExtractBinaryTest, AnyJpegExitStatuses) {
  const std::string picture = fixtures::makeLaidOutPicture(fixtures::Layout::Progressive, 3);
  writeFile(dir / "good.zip", picture);
  writeFile(dir / "none.zip", fixtures::randomBytes(5000, 4, true));

  const Result ok = run({"--any-jpeg", "-q", at("none.zip"), at("good.zip")});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out + ok.err, "");
  EXPECT_TRUE(fileHolds(dir / "good_001.jpg", picture));

  const Result failed = run({"--any-jpeg", at("gone.zip"), at("good.zip")});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "mabrel-extract: " + at("gone.zip") +
                            " を読めません。ファイルまたはフォルダが見つかりません。\n");
  EXPECT_EQ(failed.out,
            " 1個の作成を終了\n作成先は、" + testing::folderText(dir.path()) + " です。\n");

  const Result usage = run({"--any-jpeg=yes", at("good.zip")});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("option '--any-jpeg' takes no value"), std::string::npos);
}

#ifdef _WIN32
// Sources and destinations on a share (UNC) or in the verbatim \\?\ form
// are used as given, and the destination is told in the same form.
TEST_F(ExtractBinaryTest, UncAndVerbatimPathsAsSourceAndDestination) {
  const auto source = makeSource(2);
  writeFile(dir / "photos.lzh", source.bytes);
  fs::create_directory(dir / "out");
  const auto unc = fixtures::uncForm(dir.path());
  if (!unc) GTEST_SKIP() << "no administrative share \\\\localhost\\C$ here";
  const std::string verbatim = fixtures::verbatimForm(dir.path());
  const std::pair<std::string, std::string> kCases[] = {
      {verbatim + "\\photos.lzh", *unc + "\\out"},
      {*unc + "\\photos.lzh", verbatim + "\\out"},
  };
  for (const auto& [src, dest] : kCases) {
    SCOPED_TRACE(src + " -> " + dest);
    const Result r = run({"-s", "-d", dest, src});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("作成先は、" + dest + "\\photos\\ です。"), std::string::npos) << r.out;
    EXPECT_TRUE(fileHolds(dir / "out" / "photos" / "photos_001.jpg", source.pictures[0]));
    EXPECT_TRUE(fileHolds(dir / "out" / "photos" / "photos_002.jpg", source.pictures[1]));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"out", "photos.lzh"}));
    fs::remove_all(dir / "out" / "photos");
  }
}

// The program declares itself long-path aware in its manifest, so that
// Windows lets it reach past MAX_PATH where the system allows long paths.
TEST(ExtractBinaryManifest, DeclaresLongPathAwareness) {
  const HMODULE image = ::LoadLibraryExW(toPath(MABREL_EXTRACT_BINARY).c_str(), nullptr,
                                         LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  const HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no manifest";
  const HGLOBAL loaded = ::LoadResource(image, found);
  const std::string manifest(static_cast<const char*>(::LockResource(loaded)),
                             ::SizeofResource(image, found));
  ::FreeLibrary(image);
  const auto at = manifest.find("<longPathAware");
  ASSERT_NE(at, std::string::npos) << manifest;
  EXPECT_NE(manifest.find(">true</longPathAware>", at), std::string::npos) << manifest;
}

// A listing redirected to a file is written in the console's output code
// page, which the console's "type" shows right, and the console is left in
// the code page it was found in; --utf8 keeps UTF-8. Without a console, the
// ANSI code page stands for the console's.
TEST(ExtractBinaryConsole, RedirectedTextIsInTheConsolesCodePage) {
  fixtures::TempDir dir;
  fixtures::TempDir streams;
  writeFile(dir / toPath("写真.lzh"), makeSource(1).bytes);
  const std::string picture = fromPath(dir / toPath("写真_001.jpg"));
  const auto listing = [&](bool shareConsole, bool utf8) {
    fixtures::ProgramRun run{MABREL_EXTRACT_BINARY, {"-l", fromPath(dir / toPath("写真.lzh"))},
                             {}, false};
    if (utf8) run.args.insert(run.args.begin(), "--utf8");
    run.shareConsole = shareConsole;
    const Result r = fixtures::runProgram(run, streams.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };

  if (::GetACP() == CP_UTF8) GTEST_SKIP() << "the ANSI code page is UTF-8 here";
  const std::string alone = listing(/*shareConsole=*/false, /*utf8=*/false);
  EXPECT_NE(alone.find(codePageText(picture, ::GetACP())), std::string::npos) << alone;
  EXPECT_EQ(alone.find(picture), std::string::npos) << alone;
  EXPECT_NE(listing(false, /*utf8=*/true).find(picture), std::string::npos);

  if (::GetConsoleWindow() == nullptr && !::AllocConsole() && ::GetConsoleOutputCP() == 0) {
    GTEST_SKIP() << "no console here";
  }
  const UINT found = ::GetConsoleOutputCP();
  ASSERT_TRUE(::SetConsoleOutputCP(932));
  const std::string shared = listing(/*shareConsole=*/true, /*utf8=*/false);
  EXPECT_NE(shared.find(codePageText(picture, 932)), std::string::npos) << shared;
  EXPECT_EQ(::GetConsoleOutputCP(), 932u);
  EXPECT_NE(listing(true, /*utf8=*/true).find(picture), std::string::npos);
  ::SetConsoleOutputCP(found);
}
#endif

}  // namespace
}  // namespace mabrel

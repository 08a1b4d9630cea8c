/*
 * Reads the arguments of mabrel-extract into a ParsedCommandLine and writes the program's help,
 * both from one constant table of options. parseCommandLine walks the arguments once, looks each
 * option up with findLong or findShort and hands it to apply, which fills in CliOptions or returns
 * the text of a usage error. The first error ends the parse, and so does a help or version option.
 * An option the build lacks stays in the table but is not found by the lookups, and helpText names
 * it as left out if the table gives a reason.
 */
#include "cli/cli_options.h"

#include <array>
#include <optional>

#include "extract/layers/layer_set.h"

namespace mabrel {
namespace {

using Kind = CliOption::Kind;
using Id = CliOption::Id;

#ifdef MABREL_HAVE_ARCHIVES
// These are constants rather than #ifdefs around the code that uses them, so the table and
// helpText have the same shape in each build and differ in values alone.
constexpr bool kArchivesBuilt = true;
#else
constexpr bool kArchivesBuilt = false;
#endif
#ifdef MABREL_HAVE_VERIFY
constexpr bool kVerifyBuilt = true;
#else
constexpr bool kVerifyBuilt = false;
#endif

// The help's texts are wrapped by hand to end before the 80th column, each
// starting in the 21st (kHelpColumn).
// clang-format off
constexpr std::array<CliOption, 13> kTable{{
    {Id::Dest, Kind::Value, 'd', "dest", "DIR", "a folder", true, {},
     {"put the pictures into DIR (default: next to each source)",
      "画像を DIR に作る（既定: 各 SOURCE と同じ場所）"}},
    {Id::Subfolder, Kind::Flag, 's', "subfolder", "", "", true, {},
     {"put each source's pictures into a subfolder NAME",
      "各 SOURCE の画像をサブフォルダ NAME に作る"}},
    {Id::List, Kind::Flag, 'l', "list", "", "", true, {},
     {"write nothing; print one line per picture: number,\n"
      "offset of its first byte (from 0), length in bytes,\n"
      "and the path it would be written to, tab-separated;\n"
      "a destination the run would refuse fails the same way",
      "何も書かず、画像ごとに1行を出力する: 番号、\n"
      "先頭バイトの位置（0から）、バイト数、作る\n"
      "ファイルのパス（タブ区切り）。実行が断る\n"
      "作成先では同じように失敗する"}},
    {Id::Quiet, Kind::Flag, 'q', "quiet", "", "", true, {},
     {"print errors only", "エラーだけを出力する"}},
    {Id::Recursive, Kind::Flag, 'r', "recursive", "", "", true, {},
     {"take every regular file below each SOURCE that is a\n"
      "folder, in the order of their names; links below it\n"
      "are not followed, other special files are skipped",
      "フォルダである SOURCE の下の通常のファイルを\n"
      "すべて名前の順に処理する。その下のリンクは\n"
      "たどらず、特殊なファイルは飛ばす"}},
    {Id::Jobs, Kind::Value, 'j', "jobs", "N", "a number", true, {},
     {"work on N sources at once (default: one per\n"
      "processor); each source's lines are printed whole,\n"
      "in the order of the sources",
      "N 個の SOURCE を同時に処理する（既定: プロセッサ\n"
      "の数）。各 SOURCE の出力はまとめて、SOURCE の\n"
      "順に表示する"}},
    {Id::AnyJpeg, Kind::Flag, '\0', "any-jpeg", "", "", true, {},
     {"find every JPEG picture of any kind (progressive,\n"
      "greyscale, Exif, ...) by walking its segments, each\n"
      "whole; incomplete ones are not written, only counted\n"
      "and named by the offset of their first byte",
      "どの種類の JPEG 画像も（プログレッシブ、\n"
      "グレースケール、Exif など）セグメントを\n"
      "たどって丸ごと探す。不完全なものは作らず、\n"
      "数えて先頭バイトの位置で示す"}},
    {Id::Archives, Kind::Flag, '\0', "archives", "", "", kArchivesBuilt,
     {"this build was made without libarchive", "libarchive なしで作ったビルドです"},
     {"also look inside the archives and compressed streams\n"
      "in each SOURCE (zip, DOCX, EPUB, 7z, RAR, tar, ISO,\n"
      "gzip, xz, ...; inside each other too), as --any-jpeg;\n"
      "the listing gets a fifth column, the member's path",
      "各 SOURCE の中の書庫と圧縮ストリームの中も\n"
      "探す（zip、DOCX、EPUB、7z、RAR、tar、ISO、\n"
      "gzip、xz など。入れ子の中も）。探し方は\n"
      "--any-jpeg と同じ。一覧に5列目、メンバーの\n"
      "パスが付く"}},
    {Id::UnpackLimit, Kind::Value, '\0', "unpack-limit", "SIZE", "a size", kArchivesBuilt, {},
     {"decompress at most SIZE bytes per SOURCE (K, M,\n"
      "G, T: powers of 1024; default ten times the source's\n"
      "size, at least 1G)",
      "SOURCE ごとに展開するのは SIZE バイトまで\n"
      "（K、M、G、T: 1024 の累乗。既定は SOURCE\n"
      "の大きさの10倍で、1G 以上）"}},
    {Id::Verify, Kind::Flag, '\0', "verify", "", "", kVerifyBuilt,
     {"this build was made without TurboJPEG", "TurboJPEG なしで作ったビルドです"},
     {"decode every picture before writing it; one that does\n"
      "not decode cleanly is not written, only counted and\n"
      "named; kinds the decoder cannot read (hierarchical;\n"
      "12-bit and lossless with TurboJPEG 2) and pictures\n"
      "past its bounds are written unchecked and counted",
      "作る前に画像をすべて復号する。きれいに復号\n"
      "できないものは作らず、数えて示す。復号器が\n"
      "読めない種類（階層型。TurboJPEG 2 では12ビット\n"
      "とロスレスも）と限度を超える画像は確かめずに\n"
      "作り、数える"}},
    {Id::Utf8, Kind::Flag, '\0', "utf8", "", "", true, {},
     {"write UTF-8 also where standard output or error is a\n"
      "file or pipe (on Windows it is otherwise in the\n"
      "console's code page; a console shows every character)",
      "標準出力やエラー出力がファイルやパイプでも\n"
      "UTF-8 で書く（Windows では、ほかはコンソール\n"
      "のコードページ。コンソールはどの文字も表示する）"}},
    {Id::Help, Kind::Help, 'h', "help", "", "", true, {},
     {"print this help and exit", "このヘルプを表示して終了する"}},
    {Id::Version, Kind::Version, '\0', "version", "", "", true, {},
     {"print the version and exit", "バージョンを表示して終了する"}},
}};
// clang-format on

constexpr std::size_t kHelpColumn = 20;

// Builds a fresh result, so the options and sources read before the error are not in it.
ParsedCommandLine usageError(std::string error) {
  ParsedCommandLine parsed;
  parsed.action = ParsedCommandLine::Action::UsageError;
  parsed.error = std::move(error);
  return parsed;
}

// Takes the name without its dashes and matches it whole; abbreviations are not accepted. An entry
// that is not built counts as unknown. The pointer leads into kTable and so stays valid.
const CliOption* findLong(std::string_view name) {
  for (const CliOption& entry : kTable) {
    if (entry.built && entry.longName == name) return &entry;
  }
  return nullptr;
}

const CliOption* findShort(char name) {
  for (const CliOption& entry : kTable) {
    // Options without a short letter hold '\0' here; the test keeps a NUL character in an argument
    // from matching the first of them.
    if (entry.built && entry.shortName != '\0' && entry.shortName == name) return &entry;
  }
  return nullptr;
}

// Sets what `entry` stands for; `value` is its value for Kind::Value, `shown`
// the option as typed. Returns the usage error, or "".
std::string apply(const CliOption& entry, const std::string& value, const std::string& shown,
                  CliOptions& o) {
  // Writes straight into the caller's options. A value option given twice keeps its last value,
  // and a flag given twice changes nothing more.
  switch (entry.id) {
    case Id::Dest:
      // Reached by "--dest=" as well as by an empty argument after -d or --dest.
      if (value.empty()) return "option '" + shown + "' needs a folder that is not empty";
      o.destination = value;
      return {};
    case Id::UnpackLimit:
      o.unpackLimit = parseSize(value);
      // parseSize reports bad text as -1. That value is already in o by then, but the caller drops
      // these options when an error comes back. 0 is accepted.
      if (o.unpackLimit < 0) {
        return "option '" + shown + "' needs a size such as 4G, not '" + value + "'";
      }
      return {};
    case Id::Jobs: {
      // Digits only, because parseSize alone would read "2K" as 2048 jobs. An empty value passes
      // the digit test, but parseSize gives -1 for it and the range check below refuses it.
      const std::int64_t jobs =
          value.find_first_not_of("0123456789") == std::string::npos ? parseSize(value) : -1;
      if (jobs < 1 || jobs > kMaxJobs) {
        return "option '" + shown + "' needs a number from 1 to " + std::to_string(kMaxJobs) +
               ", not '" + value + "'";
      }
      o.jobs = static_cast<unsigned>(jobs);
      return {};
    }
    case Id::Subfolder:
      o.subfolder = true;
      return {};
    case Id::Recursive:
      o.recursive = true;
      return {};
    case Id::List:
      o.listOnly = true;
      return {};
    case Id::Quiet:
      o.quiet = true;
      return {};
    case Id::AnyJpeg:
      o.anyJpeg = true;
      return {};
    case Id::Archives:
      o.archives = true;
      return {};
    case Id::Verify:
      o.verify = true;
      return {};
    case Id::Utf8:
      o.utf8 = true;
      return {};
    // parseCommandLine returns on these two before it calls apply; they are listed so that the
    // switch covers each option in the table.
    case Id::Help:
    case Id::Version:
      break;
  }
  return {};
}

// Appends one option: its label, then its help text, whose further lines are indented to
// kHelpColumn.
void appendOption(std::string& text, const CliOption& entry, HelpLanguage language) {
  std::string label =
      entry.shortName != '\0' ? std::string("  -") + entry.shortName + ", " : std::string("      ");
  label += "--";
  label += entry.longName;
  if (entry.kind == Kind::Value) {
    label += ' ';
    label += entry.valueName;
  }
  // Pads the label to 20 characters if that leaves at least two spaces, otherwise adds just two. "
  // -d, --dest DIR" has 16 characters and gets 4 spaces; "      --unpack-limit SIZE" has 25, so
  // its text starts further right than the lines below it.
  label.append(label.size() + 2 <= kHelpColumn ? kHelpColumn - label.size() : 2, ' ');
  // The enumerator's value is the index, so it must agree with the order of the table's texts:
  // English first, Japanese second.
  const std::string_view help = entry.help[static_cast<int>(language)];
  std::size_t begin = 0;
  // With <= rather than <, an option whose help is empty still gets its label printed. After the
  // last line begin is size + 1, which ends the loop.
  while (begin <= help.size()) {
    std::size_t end = help.find('\n', begin);
    if (end == std::string_view::npos) end = help.size();
    text += begin == 0 ? label : std::string(kHelpColumn, ' ');
    text += help.substr(begin, end - begin);
    text += '\n';
    begin = end + 1;
  }
}

}  // namespace

// Holds the options this build lacks too, so a caller has to look at `built`.
std::span<const CliOption> cliOptionTable() { return kTable; }
// Reads digits and at most one unit letter, in capitals: "4G" gives 4 * 1024^3 = 4294967296.
// Anything else gives -1, which no valid text can produce because a sign is not accepted.
std::int64_t parseSize(const std::string& text) {
  std::size_t digits = 0;
  std::int64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    // Checked before multiplying: from at most 2^50 the next step gives at most 10 * 2^50 + 9, far
    // below the limit of 64 bits.
    if (value > (std::int64_t{1} << 50)) return -1;
    value = value * 10 + (text[digits] - '0');
    ++digits;
  }
  if (digits == 0) return -1;
  const std::string unit = text.substr(digits);
  if (unit.empty()) return value;
  static const std::string kUnits = "KMGT";
  // The length test refuses "4GB", which would otherwise pass as 4G because only the first letter
  // is looked up. The letter's position is the power less one, hence the <= in the loop: K
  // multiplies once, T four times.
  const std::size_t power = unit.size() == 1 ? kUnits.find(unit[0]) : std::string::npos;
  if (power == std::string::npos) return -1;
  for (std::size_t i = 0; i <= power; ++i) {
    // From at most 2^52 one more step gives at most 2^62, which still fits. So 4194304T is
    // accepted as exactly 2^62, and 4194305T is refused before its last multiplication.
    if (value > (std::int64_t{1} << 52)) return -1;
    value *= 1024;
  }
  return value;
}

// Expects the arguments without the program's name, since the first element is already read as an
// option or a source. Options and sources may be mixed in any order.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
  using Action = ParsedCommandLine::Action;
  // The action is set here just for help and version; a command line read to its end returns the
  // one ParsedCommandLine starts with.
  ParsedCommandLine parsed;
  CliOptions& o = parsed.options;
  bool optionsEnded = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be an option and counts as a source of that name. An empty
    // argument also lands here and is refused.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      if (arg.empty()) return usageError("a SOURCE is empty");
      o.sources.push_back(arg);
      continue;
    }
    // Only the first "--" is dropped; after it the test above takes everything as a source, a
    // second "--" included.
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg.rfind("--", 0) == 0) {
      // The first "=" splits, so "--dest=a=b" gives the value "a=b". Without one, substr(0, npos)
      // takes the whole argument as the name.
      const std::size_t equals = arg.find('=');
      const std::string name = arg.substr(0, equals);
      const CliOption* entry = findLong(std::string_view(name).substr(2));
      if (!entry) return usageError("unknown option '" + name + "'");
      if (entry->kind != Kind::Value && equals != std::string::npos) {
        return usageError("option '" + name + "' takes no value");
      }
      // Returns at once, before the check for sources, so help needs none. Later arguments are not
      // looked at: "--help --bogus" gives the help, "--bogus --help" a usage error.
      if (entry->kind == Kind::Help || entry->kind == Kind::Version) {
        parsed.action = entry->kind == Kind::Help ? Action::Help : Action::Version;
        return parsed;
      }
      // A long option's value: after "=", or the next argument.
      std::string value;
      if (entry->kind == Kind::Value) {
        if (equals != std::string::npos) {
          value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
          // The next argument is taken as it stands, even if it starts with a dash: "--dest -q"
          // names the folder "-q". Advancing i keeps it from being read again as an option or a
          // source.
          value = args[++i];
        } else {
          return usageError("option '" + name + "' needs " + std::string(entry->valueNoun));
        }
      }
      if (auto error = apply(*entry, value, name, o); !error.empty()) return usageError(error);
      continue;
    }
    // A group of short options; one that takes a value ends it.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      // Each character is an option of its own: "-sqdout" sets subfolder and quiet, then gives
      // dest the value "out".
      const std::string shown = std::string("-") + arg[k];
      const CliOption* entry = findShort(arg[k]);
      if (!entry) return usageError("unknown option '" + shown + "'");
      if (entry->kind == Kind::Help || entry->kind == Kind::Version) {
        parsed.action = entry->kind == Kind::Help ? Action::Help : Action::Version;
        return parsed;
      }
      std::string value;
      const bool takesValue = entry->kind == Kind::Value;
      if (takesValue) {
        if (k + 1 < arg.size()) {
          // The rest of the group is the value unchanged. An "=" is not stripped as it is for long
          // options, so "-d=out" names the folder "=out".
          value = arg.substr(k + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return usageError("option '" + shown + "' needs " + std::string(entry->valueNoun));
        }
      }
      if (auto error = apply(*entry, value, shown, o); !error.empty()) return usageError(error);
      // The characters left in the group already belong to the value; going on would read them as
      // options too.
      if (takesValue) break;
    }
  }
  if (o.sources.empty()) return usageError("no SOURCE given");
  // Done after the loop, so it holds wherever --archives stood among the arguments.
  if (o.archives) o.anyJpeg = true;
  return parsed;
}

std::string helpText(HelpLanguage language) {
  const bool ja = language == HelpLanguage::Japanese;
  std::string text =
      ja ? "書式: mabrel-extract [-d DIR] [-s] [-l] [-q] [-r] [-j N] [--any-jpeg] SOURCE...\n"
         : "Usage: mabrel-extract [-d DIR] [-s] [-l] [-q] [-r] [-j N] [--any-jpeg] SOURCE...\n";
  // The usage lines after the first start below its "mabrel-extract".
  const std::string more = ja ? "      mabrel-extract" : "       mabrel-extract";
  // One space less in Japanese: "書式: " fills six columns, its two characters being double width,
  // while "Usage: " fills seven.
  const std::string moreSources =
      ja ? "                     SOURCE...\n" : "                      SOURCE...\n";
  // With both parts built the line is already 79 characters long in English, so SOURCE... moves to
  // a line of its own. With neither, the first usage line stands alone.
  if (kArchivesBuilt && kVerifyBuilt) {
    text += more + " [OPTION]... [--archives [--unpack-limit SIZE]] [--verify]\n" + moreSources;
  } else if (kArchivesBuilt) {
    text += more + " [OPTION]... [--archives [--unpack-limit SIZE]] SOURCE...\n";
  } else if (kVerifyBuilt) {
    text += more + " [OPTION]... [--verify] SOURCE...\n";
  }
  text += ja ? "各 SOURCE の中にそのままのバイトで入っている JFIF 画像を、それぞれ\n"
               "番号付きの .jpg ファイルとして保存します: NAME_001.jpg、NAME_002.jpg、…\n"
               "NAME は SOURCE のファイル名から最後の4文字を除いたものです。\n"
               "\n"
             : "Saves every JFIF picture stored byte for byte inside each SOURCE as a\n"
               "numbered .jpg file: NAME_001.jpg, NAME_002.jpg, ... where NAME is the\n"
               "source's file name without its last four characters.\n"
               "\n";
  // The options this build takes in the table's order; those it lacks said
  // after them, before --help and --version.
  std::string leftOut;
  // Relies on the table's order: the collected notes are printed on reaching Help, so an option
  // that can be left out must stand before it, or its note would be lost.
  for (const CliOption& entry : kTable) {
    // Without libarchive this is skipped, as the note on --archives itself already says that the
    // option is missing.
    if (entry.kind == Kind::Help && kArchivesBuilt) {
      // Kinds --archives opens where their libraries are built.
      for (const LayerLeftOut& layer : layersLeftOut()) {
        leftOut += ja ? "      （--archives: " : "      (--archives opens no ";
        leftOut += layer.kind[ja ? 1 : 0];
        leftOut += ja ? "は " : ": this build lacks ";
        leftOut += layer.library;
        leftOut += ja ? " なしでは開けません）\n" : ")\n";
      }
    }
    if (entry.kind == Kind::Help && !leftOut.empty()) {
      text += leftOut;
      leftOut.clear();
    }
    if (entry.built) {
      appendOption(text, entry, language);
    } else if (const std::string_view why = entry.leftOut[static_cast<int>(language)];
               !why.empty()) {
      // Gives for example "(--verify is left out: this build was made without TurboJPEG)". An
      // entry with no reason, such as --unpack-limit, is passed over silently; the note on
      // --archives covers it.
      leftOut += ja ? "      （--" : "      (--";
      leftOut += entry.longName;
      leftOut += ja ? " はありません: " : " is left out: ";
      leftOut += why;
      leftOut += ja ? "）\n" : ")\n";
    }
  }
  // The same in each build. The exit statuses are only described here, not set, so this text has
  // to be kept in step with the code that returns them. Doubled backslashes print as single ones.
  text += ja ? "\n"
               "複数の SOURCE は同時に処理し（-j）、それぞれの出力を SOURCE の順に\n"
               "表示します。失敗したものは知らせ、残りはそのまま処理します。先の\n"
               "SOURCE と同じ作成先で同じ NAME になる SOURCE は、画像とサブフォルダ\n"
               "の名前を NAME~2（次は ~3、…）とし、そのことを結果に示します。\n"
               "ウィンドウのプログラムの設定は読みも書きもしません。\n"
               "\n"
               "出力するすべての中で、名前の中の制御文字、UTF-8 でないバイト、\n"
               "バックスラッシュは C と同じエスケープ（\\n、\\t、\\x1b、\\\\）で示すので、\n"
               "一覧の1行は必ず1個の画像で、名前がそのまま端末に届くことはありません。\n"
               "\n"
               "終了ステータス: すべての SOURCE を処理できたら 0、どれかが失敗したか\n"
               "標準出力に書き込めなかったら 1、コマンドラインの誤りは 2。\n"
             : "\n"
               "Sources are worked on several at once (-j), the output of each printed\n"
               "whole and in the order of the sources; one that fails is reported and\n"
               "the others still run. A source that would name its pictures NAME in the\n"
               "same destination as an earlier source of the call names them (and its\n"
               "subfolder) NAME~2 instead (then ~3, ...), and its summary says so.\n"
               "Settings of the window program are neither read nor written.\n"
               "\n"
               "In everything printed, control characters, bytes that are not UTF-8 and\n"
               "backslashes within names are shown escaped as in C (\\n, \\t, \\x1b, \\\\),\n"
               "so that every listing line is one picture and no name reaches the\n"
               "terminal raw.\n"
               "\n"
               "Exit status: 0 when every source ran, 1 when any failed or standard output\n"
               "could not be written, 2 for a usage error.\n";
  return text;
}

}  // namespace mabrel

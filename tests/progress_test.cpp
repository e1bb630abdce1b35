// --progress: its lines on standard error, to a file and on a terminal, beside
// the run's own messages, which must stay whole; the sheets stay as they are.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
using testing_support::DirectoryContents;
using testing_support::RunGlyphbake;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

struct Counts {
  int64_t sheetsDone, sheets, cellsDone, cells;
  bool operator==(const Counts&) const = default;
};

void PrintTo(const Counts& c, std::ostream* os) {
  *os << c.sheetsDone << "/" << c.sheets << " sheets, " << c.cellsDone << "/" << c.cells << " cells";
}

// The counts of a progress line; none for any other text.
std::optional<Counts> ProgressCounts(const std::string& line) {
  static const std::regex pattern(R"((\d+)/(\d+) sheets, (\d+)/(\d+) cells \((\d+)%\), (\d+:)?\d+:\d\d)");
  std::smatch m;
  if (!std::regex_match(line, m, pattern)) return std::nullopt;
  const Counts counts{std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4])};
  const int64_t percent = counts.cells > 0 ? counts.cellsDone * 100 / counts.cells : 100;
  if (std::stoll(m[5]) != percent) return std::nullopt;
  return counts;
}

// The sheets and cells that a run wrote: its files, and the code points their names say they hold.
Counts Written(const fs::path& dir) {
  Counts written{0, 0, 0, 0};
  if (!fs::is_directory(dir)) return written;
  for (const auto& [name, bytes] : DirectoryContents(dir)) {
    const auto sheet = testing_support::ParseSheetName(name);
    if (!sheet) continue;
    ++written.sheets;
    written.cells += sheet->last - sheet->first + 1;
  }
  written.sheetsDone = written.sheets;
  written.cellsDone = written.cells;
  return written;
}

// The counts of successive lines only grow, toward a plan that does not change.
void ExpectGrowing(const std::vector<Counts>& lines) {
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().sheetsDone, 0);
  EXPECT_EQ(lines.front().cellsDone, 0);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    EXPECT_LE(lines[i].sheetsDone, lines[i].sheets);
    EXPECT_LE(lines[i].cellsDone, lines[i].cells);
    if (i == 0) continue;
    EXPECT_EQ(lines[i].sheets, lines[0].sheets);
    EXPECT_EQ(lines[i].cells, lines[0].cells);
    EXPECT_GE(lines[i].sheetsDone, lines[i - 1].sheetsDone);
    EXPECT_GE(lines[i].cellsDone, lines[i - 1].cellsDone);
  }
}

// The last line of a text, without its newline.
std::string LastLine(std::string text) {
  if (text.ends_with("\n")) text.pop_back();
  return text.substr(text.rfind('\n') + 1);  // npos + 1 is 0
}

// Standard error written to a file: its progress lines, and the rest.
struct Log {
  std::vector<Counts> lines;
  std::string messages;
};

Log ReadLog(const std::string& err) {
  Log log;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (const auto counts = ProgressCounts(line))
      log.lines.push_back(*counts);
    else
      log.messages += line + "\n";
  }
  return log;
}

// What a terminal was sent: each line drawn in place ("\r", the line,
// "\x1b[K"), the messages printed where the line was cleared ("\r\x1b[K",
// whole lines), and whether the last line was left as a line of its own.
struct Screen {
  std::vector<Counts> draws;
  std::string messages;
  bool lastKept = false;
  bool lastIsMessage = false;
  std::string fault;  // what does not fit that form
};

Screen ReadScreen(const std::string& sent) {
  Screen screen;
  const std::string clear = "\x1b[K";
  if (sent.empty() || sent[0] != '\r') {
    screen.fault = "does not begin with a carriage return";
    return screen;
  }
  std::vector<std::string> pieces;
  for (size_t at = 1, next; at <= sent.size(); at = next + 1) {
    next = std::min(sent.find('\r', at), sent.size());
    pieces.push_back(sent.substr(at, next - at));
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    const bool last = i + 1 == pieces.size();
    screen.lastKept = screen.lastIsMessage = false;
    if (piece.starts_with(clear)) {
      const std::string text = piece.substr(clear.size());
      if (text.empty() || text.back() != '\n' || text.find('\x1b') != std::string::npos)
        screen.fault = "not whole lines where the line was cleared: " + testing::PrintToString(piece);
      screen.messages += text;
      screen.lastIsMessage = true;
      continue;
    }
    std::string line = piece;
    if (last && line.ends_with(clear + "\n")) {
      line.pop_back();
      screen.lastKept = true;
    }
    const auto counts = line.ends_with(clear) ? ProgressCounts(line.substr(0, line.size() - clear.size()))
                                              : std::nullopt;
    if (!counts) {
      screen.fault = "not a line of progress drawn in place: " + testing::PrintToString(piece);
      continue;
    }
    screen.draws.push_back(*counts);
  }
  return screen;
}

// A run whose standard error is a pseudo-terminal: its result, and all that the terminal was sent.
std::pair<RunResult, std::string> RunOnTerminal(const std::vector<std::string>& args, RunOptions options) {
  int controller = -1, terminal = -1;
  if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0)
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  termios raw{};
  ::tcgetattr(terminal, &raw);
  ::cfmakeraw(&raw);  // the bytes as written, "\n" not turned into "\r\n"
  ::tcsetattr(terminal, TCSANOW, &raw);
  ::fcntl(controller, F_SETFD, FD_CLOEXEC);
  ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
  std::string sent;
  // Read as it comes, so that the run never waits for a full terminal; EIO once every end of the terminal is closed.
  std::thread reader([controller, &sent] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(controller, buffer, sizeof buffer);
      if (n > 0)
        sent.append(buffer, static_cast<size_t>(n));
      else if (n < 0 && errno == EINTR)
        continue;
      else
        break;
    }
  });
  options.inChild = [terminal] { ::dup2(terminal, 2); };
  // A terminal that can clear a line, whatever the one the tests run from says it is.
  options.env.emplace("TERM", "xterm");
  const RunResult result = RunGlyphbake(args, options);
  ::close(terminal);
  reader.join();
  ::close(controller);
  return {result, sent};
}

struct ProgressCase {
  std::string name;
  std::string font;  // empty: the fixture font with broken glyphs
  std::string height;
  std::string threads;
  long fileSizeLimit = -1;  // if not negative, so low that the first sheet's write fails, a fatal error
  std::vector<std::string> options{};  // of every run, the one without --progress too
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class Progress : public testing::TestWithParam<ProgressCase> {};

// To a file the lines come between whole messages, the first before any sheet
// is done and the last with every sheet of the run; the messages and sheets
// are those of a run without the option. On a terminal the line is drawn in
// place, cleared before each message and drawn again after it, and either
// left as a line of its own at the end, or cleared before a fatal error.
TEST_P(Progress, LinesBesideTheMessagesAndTheSameSheets) {
  const ProgressCase& c = GetParam();
  TempDir dir;
  std::string font = c.font;
  if (font.empty()) {
    font = dir / "broken.ttf";
    testing_support::WriteFontWithBrokenGlyphs(testing_support::kDejaVuSans, font, {'g', 'A', 0x416});
  }
  if (!fs::exists(font)) GTEST_SKIP() << font << " is not installed";
  RunOptions options{{{"GLYPHBAKE_THREADS", c.threads}}};
  options.fileSizeLimit = c.fileSizeLimit;  // standard error, a file here, stays below it
  const bool fails = c.fileSizeLimit >= 0;
  // Every run bakes into "out", since the messages name it, which is then kept under a name of its own.
  const std::string out = dir / "out";
  const auto keep = [&](const std::string& name) {
    if (fs::exists(out)) fs::rename(out, dir / name);
  };
  const auto args = [&](bool progress) {
    std::vector<std::string> all = c.options;
    if (progress) all.push_back("--progress");
    all.insert(all.end(), {font, out, c.height});
    return all;
  };
  const RunResult plain = RunGlyphbake(args(false), options);
  keep("plain");
  const Counts plan = Written(dir / "plain");

  {
    SCOPED_TRACE("to a file");
    const RunResult r = RunGlyphbake(args(true), options);
    keep("logged");
    EXPECT_EQ(r.status, plain.status);
    const Log log = ReadLog(r.err);
    EXPECT_EQ(log.messages, plain.err);
    ExpectGrowing(log.lines);
    if (!fails) {
      EXPECT_GE(log.lines.size(), 2u);
      EXPECT_EQ(log.lines.back(), plan);
      EXPECT_TRUE(ProgressCounts(LastLine(r.err))) << "the last line is not the last state: " << r.err;
      EXPECT_TRUE(DirectoryContents(dir / "logged") == DirectoryContents(dir / "plain")) << "the sheets differ";
    }
  }
  {
    SCOPED_TRACE("on a terminal");
    const auto [r, sent] = RunOnTerminal(args(true), options);
    keep("shown");
    EXPECT_EQ(r.status, plain.status);
    const Screen screen = ReadScreen(sent);
    EXPECT_EQ(screen.fault, "") << testing::PrintToString(sent);
    EXPECT_EQ(screen.messages, plain.err);
    ExpectGrowing(screen.draws);
    if (fails) {
      EXPECT_TRUE(screen.lastIsMessage) << "the fatal error is not alone on its line";
    } else {
      EXPECT_TRUE(screen.lastKept) << "the last state is not left as a line";
      ASSERT_FALSE(screen.draws.empty());
      EXPECT_EQ(screen.draws.back(), plan);
      EXPECT_TRUE(DirectoryContents(dir / "shown") == DirectoryContents(dir / "plain")) << "the sheets differ";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Progress,
    testing::Values(ProgressCase{"GlyphMessagesOneThread", "", "24", "1"},
                    ProgressCase{"GlyphMessagesFourThreads", "", "24", "4"},
                    ProgressCase{"ManySheets", "/usr/share/fonts/opentype/unifont/unifont.otf", "8", "4"},
                    // Cells so large, and a block so wide, that the threads make bands together, cell by cell.
                    ProgressCase{"BandsMadeTogether", "", "640", "7", -1,
                                 {"--blocks=BasicLatin,Cyrillic,CanadianSyllabics"}},
                    ProgressCase{"RefusedSheet", testing_support::kFixtureDir + "/wide_cells.bdf", "112", "4"},
                    ProgressCase{"FatalError", "", "24", "4", 600}),
    [](const testing::TestParamInfo<ProgressCase>& info) { return info.param.name; });

// A line of progress to standard error whose reader has gone ends the run as
// a message does, and leaves no temporary file.
TEST(ProgressLines, StandardErrorWithoutReaderEndsWithSigpipe) {
  TempDir dir;
  RunOptions options;
  options.inChild = [] {
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(125);
    ::close(ends[0]);
    ::dup2(ends[1], 2);
    ::close(ends[1]);
  };
  const RunResult r = RunGlyphbake({"--progress", testing_support::kFFont, dir / "out"}, options);
  EXPECT_EQ(r.status, 128 + SIGPIPE);
  if (fs::exists(dir / "out")) {
    EXPECT_TRUE(testing_support::NoPartialFiles(dir / "out"));
  }
}

// A terminal that cannot clear a line (TERM=dumb) is given lines of their own, as a file is.
TEST(ProgressLines, DumbTerminalGetsWholeLines) {
  TempDir dir;
  const auto [r, sent] =
      RunOnTerminal({"--progress", testing_support::kFFont, dir / "out"}, RunOptions{{{"TERM", "dumb"}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sent.find_first_of("\r\x1b"), std::string::npos) << testing::PrintToString(sent);
  const Log log = ReadLog(sent);
  EXPECT_EQ(log.messages, "");
  ASSERT_GE(log.lines.size(), 2u);
  EXPECT_EQ(log.lines.back(), Written(dir / "out"));
}

// Where no thread can start for the ticker (a limit on processes: the program
// and its signal thread), the run bakes as it would, with its first and last lines.
TEST(ProgressLines, WithoutATickerTheFirstAndTheLastLine) {
  if (kSanitized) GTEST_SKIP() << "not under the sanitizers, whose threads do not fit under the limit";
  if (::geteuid() != 0) GTEST_SKIP() << "a limit on processes binds only a user who is not root";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  RunOptions options;
  // A user id of its own: the limit counts every process of the user.
  options.uid = 65532;
  options.program = dir / "glyphbake";
  fs::copy_file(GLYPHBAKE_BINARY, options.program);
  const std::string font = dir / "f_font.bdf";
  fs::copy_file(testing_support::kFFont, font);
  options.inChild = [] {
    const rlimit two{2, 2};
    ::setrlimit(RLIMIT_NPROC, &two);
  };
  const RunResult r = RunGlyphbake({"--progress", font, dir / "out"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  const Log log = ReadLog(r.err);
  EXPECT_EQ(log.messages, "");
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines.back(), Written(dir / "out"));
}

// An interruption during a run on a terminal ends the line drawn last, so
// that what the shell prints next starts on a line of its own.
TEST(ProgressLines, InterruptionOnATerminalEndsTheLine) {
  const std::string font = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
  if (!fs::exists(font)) GTEST_SKIP() << font << " is not installed";
  TempDir dir;
  RunOptions options{{{"GLYPHBAKE_THREADS", "2"}}};
  options.killAfterSeconds = 0.3;
  options.killSignal = SIGTERM;
  const auto [r, sent] = RunOnTerminal({"--progress", font, dir / "out", "200"}, options);
  EXPECT_TRUE(r.status == 128 + SIGTERM || r.status == 1) << r.status;
  if (!sent.empty()) {
    const Screen screen = ReadScreen(sent);
    EXPECT_EQ(screen.fault, "") << testing::PrintToString(sent);
    EXPECT_TRUE(screen.lastKept) << testing::PrintToString(sent);
  }
  if (fs::exists(dir / "out")) {
    EXPECT_TRUE(testing_support::NoPartialFiles(dir / "out"));
  }
}

}  // namespace

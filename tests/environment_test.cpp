// Runs the program in unusual process environments: closed standard streams,
// limits on threads and memory, signals, file names of other runs, fonts that
// are not files. No sheet may be corrupted, no run may crash, nothing
// half-written may stay behind.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DirectoryContents;
using testing_support::kDejaVuSans;
using testing_support::kFFont;
using testing_support::NoPartialFiles;
using testing_support::RunGlyphbake;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The files of a run of the program as it is normally started.
std::map<std::string, std::vector<uint8_t>> Reference(const TempDir& dir, const std::vector<std::string>& args) {
  const std::string target = dir / "reference";
  std::vector<std::string> all = args;
  all.insert(all.begin() + 1, target);
  const RunResult r = RunGlyphbake(all);
  EXPECT_EQ(r.status, 0) << r.err;
  auto files = DirectoryContents(target);
  EXPECT_FALSE(files.empty());
  return files;
}

TEST(Environment, ClosedStandardStreamsTakeNoSheet) {
  TempDir dir;
  const std::string broken = dir / "broken.ttf";
  testing_support::WriteFontWithBrokenGlyphs(kDejaVuSans, broken, {'g', 'A'});
  const auto expected = Reference(dir, {broken, "24"});
  const std::vector<std::vector<int>> closings = {{2}, {1, 2}, {0, 1, 2}, {0}};
  for (const std::vector<int>& closed : closings) {
    SCOPED_TRACE(closed.size());
    const std::string target = dir / "out";
    RunOptions options;
    options.inChild = [&closed] {
      for (int fd : closed) ::close(fd);
    };
    const RunResult r = RunGlyphbake({broken, target, "24"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(DirectoryContents(target) == expected) << "the sheets differ";
    fs::remove_all(target);
  }
}

// Under a limit on address space or on processes, the run goes on with the
// threads that can start, and bakes the same sheets.
TEST(Environment, ThreadsThatCannotStart) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const auto expected = Reference(dir, {kDejaVuSans, "40"});
  struct Limit {
    int resource;
    rlim_t value;
    bool asOtherUser;  // a limit on processes binds only a user who is not root
  };
  // The sanitizers' own threads and shadow memory do not fit under these limits.
  if (kSanitized) GTEST_SKIP() << "not under the sanitizers";
  std::vector<Limit> limits{{RLIMIT_AS, rlim_t{1} << 30, false}};
  if (::geteuid() == 0) limits.push_back({RLIMIT_NPROC, 4, true});
  for (const Limit& limit : limits) {
    SCOPED_TRACE(limit.resource);
    const std::string target = dir / "out";
    RunOptions options;
    options.env["GLYPHBAKE_THREADS"] = "200";
    options.inChild = [limit] {
      const rlimit value{limit.value, limit.value};
      ::setrlimit(limit.resource, &value);
    };
    if (limit.asOtherUser) {
      // A user id of its own: the limit counts every process of the user, and other
      // tests run as nobody at the same time.
      options.uid = 65533;
      options.program = dir / "glyphbake";
      if (!fs::exists(options.program)) fs::copy_file(GLYPHBAKE_BINARY, options.program);
    }
    const RunResult r = RunGlyphbake({kDejaVuSans, target, "40"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(DirectoryContents(target) == expected) << "the sheets differ";
    fs::remove_all(target);
  }
}

// An interrupted run removes the sheet files it was writing, one on two
// threads and several at once on more, and ends as the signal ends a process.
TEST(Environment, InterruptionLeavesNoTemporaryFile) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (const double seconds : {0.03, 0.1, 0.2}) {
      for (const char* threads : {"2", "8"}) {
        SCOPED_TRACE(std::to_string(signal) + " after " + std::to_string(seconds) + " s on " + threads + " threads");
        TempDir dir;
        RunOptions options;
        options.killAfterSeconds = seconds;
        options.killSignal = signal;
        options.env["GLYPHBAKE_THREADS"] = threads;
        const RunResult r = RunGlyphbake({kDejaVuSans, dir / "out", "300"}, options);
        EXPECT_TRUE(r.status == 128 + signal || r.status == 0) << r.status;
        if (fs::exists(dir / "out")) {
          EXPECT_TRUE(NoPartialFiles(dir / "out"));
        }
      }
    }
  }
}

TEST(Environment, StandardErrorWithoutReaderEndsWithSigpipe) {
  TempDir dir;
  const std::string broken = dir / "broken.ttf";
  testing_support::WriteFontWithBrokenGlyphs(kDejaVuSans, broken, {'A'});
  RunOptions options;
  options.inChild = [] {
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(125);
    ::close(ends[0]);
    ::dup2(ends[1], 2);
    ::close(ends[1]);
  };
  const RunResult r = RunGlyphbake({broken, dir / "out", "24"}, options);
  EXPECT_EQ(r.status, 128 + SIGPIPE);
  EXPECT_TRUE(NoPartialFiles(dir / "out"));
}

// The first write of a sheet fails: no file is left for it.
TEST(Environment, FailedHeaderWriteLeavesNoFile) {
  TempDir dir;
  const testing_support::SmallDisk disk(dir / "disk", "4k");
  if (!disk.Mounted()) GTEST_SKIP() << disk.Problem();
  testing_support::WriteBytes(disk / "filler", std::vector<uint8_t>(4096, 1));  // the disk is full
  const RunResult r = RunGlyphbake({kFFont, disk / "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to write \"" + disk / "out" + "/00020-0007F_6x8_BasicLatin_converted.tga\": No space left on device\n");
  EXPECT_TRUE(fs::is_empty(disk / "out"));
}

// A file with the temporary name this run would have had under the old naming
// belongs to someone else: it is neither removed nor renamed into place.
TEST(Environment, TemporaryNamesOfOtherRunsAreLeftAlone) {
  TempDir dir;
  const auto expected = Reference(dir, {kFFont});
  const std::string target = dir / "out";
  fs::create_directory(target);
  const std::string sheet = target + "/00020-0007F_6x8_BasicLatin_converted.tga";
  RunOptions options;
  options.inChild = [&sheet] {
    std::ofstream(sheet + ".part-" + std::to_string(::getpid())) << "another run's";
  };
  const RunResult r = RunGlyphbake({kFFont, target}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  auto files = DirectoryContents(target);
  size_t others = 0;
  for (auto it = files.begin(); it != files.end();) {
    if (it->first.find(".part-") == std::string::npos) {
      ++it;
      continue;
    }
    EXPECT_EQ(std::string(it->second.begin(), it->second.end()), "another run's");
    ++others;
    it = files.erase(it);
  }
  EXPECT_EQ(others, 1u);
  EXPECT_TRUE(files == expected) << "the sheets differ";
}

// Cells so wide that every sheet is refused take no memory for the placeholder.
TEST(Environment, CellsThatNoSheetHoldsTakeNoMemory) {
  TempDir dir;
  const std::string wide = dir / "wide.ttf";
  testing_support::WriteFontWithWideAdvance(kDejaVuSans, wide);
  const RunResult r = RunGlyphbake({wide, dir / "out", "6178"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_TRUE(std::regex_match(r.err, std::regex("(Sheet of block \\w+ would be [0-9]+ x [0-9]+ pixels; a TGA sheet is "
                                                 "at most 65535 x 65535, so it is not written\n)+")))
      << r.err.substr(0, 300);
  if (!kSanitized) {
    EXPECT_LT(r.peakKb, 100 * 1024);
  }
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST(Environment, FontPathsThatAreNotFiles) {
  TempDir dir;
  const std::string fifo = dir / "font.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "FT_New_Face failed: 1\n"},
      {"/dev/null", "FT_New_Face failed: 1\n"},
      {dir.path().string(), "^FT_New_Face failed: [0-9]+\n$"},
  };
  for (const auto& [font, message] : cases) {
    SCOPED_TRACE(font);
    RunOptions options;
    options.killAfterSeconds = 10;  // a run that waits for a writer is ended here
    const RunResult r = RunGlyphbake({font, dir / "out"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(message))) << r.err;
  }
}

// The font is read once: cutting the file short meanwhile changes nothing.
TEST(Environment, FontCutShortWhileTheRunReadsIt) {
  TempDir dir;
  const std::string font = dir / "font.ttf";
  fs::copy_file(kDejaVuSans, font);
  const auto expected = Reference(dir, {font, "300"});
  const std::string target = dir / "out";
  // Cut once the run writes its first or second sheet: the font has been
  // read by then, however slow the machine.
  for (const size_t written : {1u, 2u}) {
    SCOPED_TRACE(written);
    fs::copy_file(kDejaVuSans, font, fs::copy_options::overwrite_existing);
    RunOptions options;
    options.killAfterSeconds = 0;
    options.whileRunning = [&font, &target, written] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until) {
        std::error_code ignored;
        fs::directory_iterator entries(target, ignored);
        if (!ignored && static_cast<size_t>(std::distance(entries, fs::directory_iterator())) >= written) break;
        ::usleep(200);
      }
      ::truncate(font.c_str(), 0);
    };
    options.env["GLYPHBAKE_THREADS"] = "4";
    const RunResult r = RunGlyphbake({font, target, "300"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(DirectoryContents(target) == expected) << "the sheets differ";
    fs::remove_all(target);
  }
}

TEST(Environment, ControlCharactersInMessagesAreEscaped) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"4\n", "4\\n"}, {"x\x01y", "x\\x01y"}, {"\x1b[31m2", "\\x1B[31m2"}, {"8\t", "8\\t"}};
  for (const auto& [setting, shown] : cases) {
    SCOPED_TRACE(shown);
    const RunResult r = RunGlyphbake({kFFont, dir / "out"}, RunOptions{{{"GLYPHBAKE_THREADS", setting}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "GLYPHBAKE_THREADS must be a whole number from 1 to 1024, not \"" + shown + "\"\n");
  }
  const RunResult r = RunGlyphbake({kFFont, dir / "a\nb/out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to create directory \"" + dir / "a\\nb/out" + "\": No such file or directory\n");
}

}  // namespace

// Runs the program with options whose paths cannot all be written: every
// refusal is one line and exit 1 before anything is created, and no file the
// run did not make is changed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace glyphbake {
namespace {

namespace fs = std::filesystem;
using testing_support::kFFont;
using testing_support::ReadBytes;
using testing_support::RunGlyphbake;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteBytes;

const std::string kBasicLatin = "00020-0007F_6x8_BasicLatin_converted.tga";
const std::string kMetricsStart = "{\"format\":\"glyphbake metrics\"";

std::string Text(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// A directory of the files a run might be pointed at by mistake: the font, a
// hard link to it, a text, special files and links; "out" does not exist yet.
class Workspace {
 public:
  Workspace() {
    fs::copy_file(kFFont, dir / "font.bdf");
    fs::create_hard_link(dir / "font.bdf", dir / "font-hard.bdf");
    WriteBytes(dir / "notes.txt", {'n', 'o', 't', 'e', 's'});
    WriteBytes(dir / "empty", {});
    WriteBytes(dir / "old.json", std::vector<uint8_t>(kMetricsStart.begin(), kMetricsStart.end()));
    fs::create_directory(dir / "folder");
    ::mkfifo((dir / "fifo").c_str(), 0666);
    fs::create_symlink(dir / "notes.txt", dir / "link-to-notes");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // Stand-ins for /dev/null and /dev/stdout, so that a fault cannot replace the system's.
    hasDevice_ = ::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
    fs::create_symlink("/proc/self/fd/1", dir / "stdout");
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir / "socket";
    if (socketPath.size() < sizeof address.sun_path) {
      socketPath.copy(address.sun_path, socketPath.size());
      ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
  }
  ~Workspace() { ::close(socket_); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  std::string operator/(const std::string& name) const { return dir / name; }
  bool HasDevice() const { return hasDevice_; }
  // The run's arguments: the options, then the font, the target and the height.
  std::vector<std::string> Args(std::vector<std::string> options, const std::string& target = "out") const {
    options.insert(options.end(), {dir / "font.bdf", dir / target, "8"});
    return options;
  }
  // Every file the workspace started with is as it was.
  void ExpectUntouched() const {
    EXPECT_EQ(ReadBytes(dir / "font.bdf"), ReadBytes(kFFont));
    EXPECT_EQ(Text(dir / "notes.txt"), "notes");
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    if (hasDevice_) {
      EXPECT_TRUE(fs::is_character_file(dir / "null"));
    }
    EXPECT_TRUE(fs::is_symlink(dir / "stdout"));
    EXPECT_TRUE(fs::is_symlink(dir / "link-to-notes"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(testing_support::NoPartialFiles(dir.path()));
  }

  TempDir dir;

 private:
  int socket_ = -1;
  bool hasDevice_ = false;  // making a device node needs root
};

// A path that is not a regular file, the font, another output of the run, or
// a file that is not a metadata file is refused before anything is created.
TEST(OutputPaths, RefusedBeforeAnythingIsCreated) {
  const Workspace w;
  const std::string longName(256, 'm');
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--metrics=" + w / "fifo"}, "Cannot write \"" + w / "fifo" + "\": it is a FIFO, not a regular file"},
      {{"--fnt=" + w / "socket"}, "Cannot write \"" + w / "socket" + "\": it is a socket, not a regular file"},
      {{"--fnt=" + w / "null"}, "Cannot write \"" + w / "null" + "\": it is a device, not a regular file"},
      {{"--metrics=" + w / "stdout"}, "Cannot write \"" + w / "stdout" + "\": it is a symbolic link, not a regular file"},
      {{"--metrics=" + w / "folder"}, "Cannot write \"" + w / "folder" + "\": it is a directory, not a regular file"},
      {{"--metrics=" + w / "link-to-notes"},
       "Cannot write \"" + w / "link-to-notes" + "\": it is a symbolic link, not a regular file"},
      {{"--fnt=" + w / "dangling"}, "Cannot write \"" + w / "dangling" + "\": it is a symbolic link, not a regular file"},
      {{"--fnt=" + w / "font.bdf"}, "Cannot write \"" + w / "font.bdf" + "\": it is the font file"},
      {{"--metrics=" + w / "font-hard.bdf"}, "Cannot write \"" + w / "font-hard.bdf" + "\": it is the font file"},
      {{"--metrics", w / "notes.txt"}, "Cannot write \"" + w / "notes.txt" + "\": it exists and is not a metrics document"},
      {{"--fnt=" + w / "old.json"}, "Cannot write \"" + w / "old.json" + "\": it exists and is not a BMFont descriptor"},
      {{"--metrics=" + w / "m", "--fnt=" + w / "m"}, "Cannot write \"" + w / "m" + "\" twice: it is both --metrics and --fnt"},
      {{"--metrics=" + w / "folder/m", "--fnt=" + w / "folder/../folder//m"},
       "Cannot write \"" + w / "folder/../folder//m" + "\" twice: it is both --metrics and --fnt"},
      {{"--metrics=" + w / ("out/" + kBasicLatin)},
       "Cannot write \"" + w / ("out/" + kBasicLatin) + "\" twice: it is both --metrics and the sheet of block BasicLatin"},
      {{"--fnt=" + w / "out"}, "Cannot write \"" + w / "out" + "\" twice: it is both --fnt and the target directory"},
      {{"--preview=" + w / "out"}, "Option \"--preview\" needs a directory outside the target directory, not \"" + w / "out" + "\""},
      {{"--preview=" + w / "out/page"},
       "Option \"--preview\" needs a directory outside the target directory, not \"" + w / "out/page" + "\""},
      {{"--preview=" + w / "notes.txt"}, "Failed to create directory \"" + w / "notes.txt" + "\": Not a directory"},
      {{"--preview=" + w / "page", "--metrics=" + w / "page/metrics.json"},
       "Cannot write \"" + w / "page/metrics.json" + "\" twice: it is both --preview and --metrics"},
      {{"--preview=" + w / "page", "--fnt=" + w / "page/tiles/0-0.js"},
       "Cannot write \"" + w / "page/tiles/0-0.js" + "\" twice: it is both --preview and --fnt"},
      {{"--metrics=" + w / longName}, "Failed to create \"" + w / longName + "\": File name too long"},
      {{"--metrics=" + w / "missing/m.json"}, "Failed to create \"" + w / "missing/m.json" + "\": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.back());
    if (c.options.back() == "--fnt=" + w / "null" && !w.HasDevice()) continue;
    const RunResult r = RunGlyphbake(w.Args(c.options));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_FALSE(fs::exists(w / "out"));
    EXPECT_FALSE(fs::exists(w / "page"));
    w.ExpectUntouched();
  }
  // The font given through a symbolic link is still the file it points to.
  fs::create_symlink(w / "font.bdf", w / "font-link");
  const RunResult linked = RunGlyphbake({"--fnt=" + w / "font.bdf", w / "font-link", w / "out"});
  EXPECT_EQ(linked.err, "Cannot write \"" + w / "font.bdf" + "\": it is the font file\n");
  w.ExpectUntouched();
  // Into a target that exists, a sheet's name is checked as well.
  fs::create_directory(w / "out");
  const RunResult r = RunGlyphbake(w.Args({"--metrics=" + w / ("out/" + kBasicLatin)}));
  EXPECT_EQ(r.err, "Cannot write \"" + w / ("out/" + kBasicLatin) + "\" twice: it is both --metrics and the sheet of block BasicLatin\n");
  EXPECT_TRUE(fs::is_empty(w / "out"));
  // A descriptor never lies beside its sheets, so it cannot be one of them.
  const RunResult fnt = RunGlyphbake(w.Args({"--fnt=" + w / ("out/" + kBasicLatin)}));
  EXPECT_EQ(fnt.status, 1);
  EXPECT_TRUE(fs::is_empty(w / "out"));
  const RunResult inside = RunGlyphbake(w.Args({"--preview=" + w / "out/page"}));
  EXPECT_EQ(inside.status, 1);
  EXPECT_TRUE(fs::is_empty(w / "out"));
}

// What may be replaced is: a metadata file of an earlier run, an empty file,
// a name as long as a name can be, and a file in the new target directory.
TEST(OutputPaths, WrittenWhereTheyMayBe) {
  const Workspace w;
  struct Case {
    std::string option;
    std::string file;
    std::string sheet = kBasicLatin;
  };
  const std::string basicLatinPage = kBasicLatin.substr(0, kBasicLatin.size() - 3) + "png";
  const std::vector<Case> cases{
      {"--metrics=" + w / "old.json", w / "old.json"},
      {"--metrics=" + w / "empty", w / "empty"},
      {"--metrics=" + w / std::string(236, 'm'), w / std::string(236, 'm')},
      {"--metrics=" + w / std::string(255, 'n'), w / std::string(255, 'n')},
      {"--fnt=" + w / std::string(250, 'f'), w / std::string(250, 'f'), basicLatinPage},
      {"--metrics=" + w / "out/m.json", w / "out/m.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option.substr(0, 40));
    const RunResult r = RunGlyphbake(w.Args({c.option}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(fs::is_regular_file(c.file));
    EXPECT_TRUE(fs::is_regular_file(w / ("out/" + c.sheet)));
    w.ExpectUntouched();
    fs::remove_all(w / "out");
  }
}

// A font FreeType cannot open leaves the target directory of a run without
// options behind, as it always did, and creates nothing in a run with one.
TEST(OutputPaths, FontIsOpenedFirstOnlyWithOptions) {
  const Workspace w;
  for (const bool withOption : {false, true}) {
    SCOPED_TRACE(withOption);
    std::vector<std::string> args{w / "notes.txt", w / "out"};
    if (withOption) args.insert(args.begin(), "--report");
    const RunResult r = RunGlyphbake(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "FT_New_Face failed: 2\n");
    EXPECT_EQ(fs::exists(w / "out"), !withOption);
    fs::remove_all(w / "out");
  }
}

// Places the user cannot write to: as root, the run is made as nobody.
TEST(OutputPaths, ReadOnlyPlacesAreRefusedBeforeTheBake) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const auto [options, font] = testing_support::Unprivileged(dir);
  const std::string locked = dir / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--metrics=" + locked + "/m.json", font, dir / "out"}, "Failed to create \"" + locked + "/m.json\": Permission denied"},
      {{"--preview=" + locked + "/page", font, dir / "out"},
       "Failed to create directory \"" + locked + "/page\": Permission denied"},
      {{"--report", font, locked + "/out"}, "Failed to create directory \"" + locked + "/out\": Permission denied"},
      {{"--report", font, locked}, "Failed to create \"" + locked + "/" + kBasicLatin + "\": Permission denied"},
      {{"--metrics=/dev/stdout", font, dir / "out"}, "Failed to create \"/dev/stdout\": Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const RunResult r = RunGlyphbake(c.args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_TRUE(fs::is_empty(locked));
  }
}

// A report that cannot be printed (a full device, a reader that has gone)
// costs none of the files: they are written, and the failure is one line.
TEST(OutputPaths, ReportThatCannotBePrintedLosesNoFile) {
  struct Case {
    std::string name;
    std::function<void()> standardOutput;
    std::string message;
  };
  const std::vector<Case> cases{
      {"full device",
       [] { ::dup2(::open("/dev/full", O_WRONLY), 1); },
       "Failed to write to standard output: No space left on device\n"},
      {"closed pipe",
       [] {
         int ends[2];
         if (::pipe(ends) != 0) ::_exit(125);
         ::close(ends[0]);
         ::dup2(ends[1], 1);
         ::signal(SIGPIPE, SIG_DFL);
       },
       "Failed to write to standard output: Broken pipe\n"},
      {"closed pipe, SIGPIPE ignored",
       [] {
         int ends[2];
         if (::pipe(ends) != 0) ::_exit(125);
         ::close(ends[0]);
         ::dup2(ends[1], 1);
         ::signal(SIGPIPE, SIG_IGN);
       },
       "Failed to write to standard output: Broken pipe\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunOptions options;
    options.inChild = c.standardOutput;
    const RunResult r = RunGlyphbake({"--report", "--metrics=" + dir / "m.json", "--fnt=" + dir / "f.fnt",
                                      "--preview=" + dir / "page", kFFont, dir / "out", "8"},
                                     options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(Text(dir / "m.json").compare(0, kMetricsStart.size(), kMetricsStart), 0);
    EXPECT_EQ(Text(dir / "f.fnt").compare(0, 5, "info "), 0);
    EXPECT_TRUE(fs::is_regular_file(dir / "page/index.html"));
  }
}

}  // namespace
}  // namespace glyphbake

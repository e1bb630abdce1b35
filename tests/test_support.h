#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

inline const std::string kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline const std::string kFixtureDir = FIXTURE_DIR;
inline const std::string kFFont = kFixtureDir + "/f_font.bdf";  // a small bitmap font

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A small tmpfs mounted at a new directory, unmounted at the end; mounting
// needs root, so it may fail, and Problem says why.
class SmallDisk {
 public:
  SmallDisk(std::string path, const std::string& size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool Mounted() const { return problem_.empty(); }
  const std::string& Problem() const { return problem_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string problem_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string err;  // standard error
  std::string out;  // standard output
  long peakKb = 0;  // peak resident memory
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to the environment
  long fileSizeLimit = -1;                 // RLIMIT_FSIZE in bytes, if not negative
  int uid = -1;                            // run as this user, if not negative
  double killAfterSeconds = -1;            // killSignal after this long, if not negative
  int killSignal = 9;                      // SIGKILL
  std::function<void()> whileRunning{};    // after killAfterSeconds, instead of the signal
  std::function<void()> inChild{};         // in the child, after its streams are set, before exec
  std::string program{};                   // a program to run instead, given the same arguments
};

// Runs the built glyphbake with these arguments (not counting the program name).
RunResult RunGlyphbake(const std::vector<std::string>& args, const RunOptions& options = {});

// A run that permissions bind. Root ignores them, so as root the run is made as
// nobody, from copies of the program and the F fixture in dir, which nobody
// must be able to reach; otherwise as the user, with the fixture where it is.
struct UnprivilegedRun {
  RunOptions options;
  std::string font;
};
UnprivilegedRun Unprivileged(const TempDir& dir);

// What a command run by the shell prints on standard output (and error, with
// 2>&1 in it), and its exit status.
std::pair<int, std::string> RunCommand(const std::string& command);

// A test's name made of a font file's stem and a height: letters, digits and _.
std::string FontCaseName(const std::string& font, int32_t height);

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Whether a directory holds no temporary file of a run (".part-" in its name).
bool NoPartialFiles(const std::filesystem::path& dir);

// Every regular file in a directory, by name, with its bytes.
std::map<std::string, std::vector<uint8_t>> DirectoryContents(const std::filesystem::path& dir);

// What a sheet's file name says; none for a name that is not a sheet's.
struct SheetName {
  int32_t first, last, cellWidth, cellHeight;
  std::string block;
};
std::optional<SheetName> ParseSheetName(const std::string& name);

// A grey image decoded by stb_image.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  bool operator==(const Decoded&) const = default;
};
Decoded DecodeWithStb(const std::vector<uint8_t>& file);
// The coverage of a sheet decoded by stb_image: its alpha where it has one, else its grey.
Decoded DecodeCoverageWithStb(const std::vector<uint8_t>& file);
// A sheet decoded by stb_image as RGBA, 4 bytes a pixel.
Decoded DecodeRgbaWithStb(const std::vector<uint8_t>& file);

// A copy of a TrueType font whose vertical metrics (hhea and OS/2) are all 0,
// so that its line height is 0.
void WriteFontWithZeroLineHeight(const std::string& source, const std::string& target);

// A copy of a TrueType font whose maximum advance is 32767 units, so that its
// cells are about 16 times as wide as its size.
void WriteFontWithWideAdvance(const std::string& source, const std::string& target);

// A copy of a TrueType font whose glyphs for these code points cannot be loaded.
void WriteFontWithBrokenGlyphs(const std::string& source, const std::string& target,
                               const std::vector<uint32_t>& codePoints);

}  // namespace testing_support

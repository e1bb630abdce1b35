/*
 * Gives the tests their surroundings: scratch directories, a small tmpfs, runs of the glyphbake
 * program in a child process, image decoding and deliberately damaged fonts. A run goes through
 * fork and exec with its output sent to files in a TempDir, which are read back once the child has
 * been reaped. The font writers load a source font, patch a few big-endian fields found through
 * its table directory and write the result elsewhere. Most helpers report failure by throwing
 * std::runtime_error, while SmallDisk records its problem and RunCommand returns -1.
 */
#include "test_support.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_TGA
#define STBI_ONLY_PNG
#include "stb_image.h"

namespace testing_support {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the string must be writable, and the final
  // path is known only after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "glyphbake-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away the directory's permissions, and without them its entries could not
  // be listed or removed. Errors go to a code because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

// A failed mount does not throw; the reason is kept in problem_. The size is passed as tmpfs
// writes it, so "64k" becomes the option "size=64k".
SmallDisk::SmallDisk(std::string path, const std::string& size) : path_(std::move(path)) {
  std::filesystem::create_directory(path_);
  if (::geteuid() != 0)
    problem_ = "mounting a small tmpfs needs root";
  else if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
    problem_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  // If the disk lies inside a TempDir, it must be destroyed first, since a mount point cannot be
  // removed.
  if (Mounted()) ::umount(path_.c_str());
}

RunResult RunGlyphbake(const std::vector<std::string>& args, const RunOptions& options) {
  TempDir capture;
  std::filesystem::permissions(capture.path(), std::filesystem::perms::all);
  const std::string errPath = capture / "stderr";
  const std::string outPath = capture / "stdout";

  std::vector<std::string> argStrings{options.program.empty() ? GLYPHBAKE_BINARY : options.program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once argStrings is complete, because a growing vector would move
  // the strings and leave them dangling.
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Made before the child runs: a child signalled before it opens them has written nothing.
  WriteBytes(errPath, {});
  WriteBytes(outPath, {});
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Opened while the child still has the parent's user and no size limit, so neither can stop
    // the capture from being set up. Status 127 means this or the exec failed, 126 that the user
    // could not be changed.
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (err < 0 || out < 0) ::_exit(127);
    ::dup2(err, 2);
    ::dup2(out, 1);
    for (const auto& [key, value] : options.env) ::setenv(key.c_str(), value.c_str(), 1);
    if (options.fileSizeLimit >= 0) {
      // Writes past the limit then fail with EFBIG instead of ending the process.
      ::signal(SIGXFSZ, SIG_IGN);
      // An ignored signal and the limit both survive the exec. The limit also applies to the
      // captured stdout and stderr, as these are regular files.
      const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Runs before the user changes, so it still has the parent's privileges.
    if (options.inChild) options.inChild();
    // The group goes first: once setuid has given up root, setgid would no longer be permitted.
    if (options.uid >= 0 && (::setgid(static_cast<gid_t>(options.uid)) != 0 || ::setuid(static_cast<uid_t>(options.uid)) != 0))
      ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  bool ended = false;
  if (options.killAfterSeconds >= 0) {
    // Waited for in steps, so that a run that ends sooner is not waited for.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.killAfterSeconds);
    // With WNOHANG, wait4 returns 0 while the child runs and its pid once it has been reaped. A
    // delay of 0 still polls once before the signal.
    while (!(ended = ::wait4(pid, &status, WNOHANG, &usage) == pid) && std::chrono::steady_clock::now() < until)
      ::usleep(1000);
    // whileRunning takes the place of the signal, so after it the child must end by itself or by
    // what the callback did; the wait below has no time limit.
    if (!ended && options.whileRunning)
      options.whileRunning();
    else if (!ended)
      ::kill(pid, options.killSignal);
  }
  // Skipped if the loop has already reaped the child, since a second wait would find no such
  // process.
  if (!ended) ::wait4(pid, &status, 0, &usage);

  RunResult result;
  result.peakKb = usage.ru_maxrss;
  // A signal is reported as a shell does: SIGKILL, number 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto text = [](const std::string& path) {
    std::vector<uint8_t> b = ReadBytes(path);
    return std::string(b.begin(), b.end());
  };
  result.err = text(errPath);
  result.out = text(outPath);
  return result;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // Stream buffer iterators read raw characters, so whitespace and zero bytes are kept.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The command goes through the shell and only its stdout is captured. The status is -1 if the pipe
// cannot be opened or the shell is ended by a signal.
std::pair<int, std::string> RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "cannot run " + command};
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// GoogleTest allows only letters, digits and underscores in parameter names: "fonts/My-Font.ttf"
// at 12 becomes "My_Font_12".
std::string FontCaseName(const std::string& font, int32_t height) {
  std::string name = std::filesystem::path(font).stem().string() + "_" + std::to_string(height);
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// Subdirectories are neither listed nor entered. The map sorts by name, so two directories compare
// equal whatever order the system lists them in.
std::map<std::string, std::vector<uint8_t>> DirectoryContents(const std::filesystem::path& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = ReadBytes(entry.path().string());
  return files;
}

bool NoPartialFiles(const std::filesystem::path& dir) {
  for (const auto& [name, bytes] : DirectoryContents(dir))
    if (name.find(".part-") != std::string::npos) return false;
  return true;
}

std::optional<SheetName> ParseSheetName(const std::string& name) {
  // The whole name must match. "00020-0007F_67x112_BasicLatin_converted.tga" gives 32, 127, 67,
  // 112 and "BasicLatin"; lower-case hex digits give nullopt.
  static const std::regex pattern(R"(([0-9A-F]{5})-([0-9A-F]{5})_(\d+)x(\d+)_(\w+)_converted\.(?:tga|png))");
  std::smatch m;
  if (!std::regex_match(name, m, pattern)) return std::nullopt;
  return SheetName{std::stoi(m[1], nullptr, 16), std::stoi(m[2], nullptr, 16), std::stoi(m[3]), std::stoi(m[4]), m[5]};
}

Decoded DecodeWithStb(const std::vector<uint8_t>& file) {
  int width = 0, height = 0, channels = 0;
  // The final 1 makes stb_image convert to one gray byte per pixel, whatever the file holds.
  stbi_uc* data = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &width, &height,
                                        &channels, 1);
  if (data == nullptr) throw std::runtime_error(std::string("stb_image: ") + stbi_failure_reason());
  Decoded decoded{width, height,
                  std::vector<uint8_t>(data, data + static_cast<size_t>(width) * static_cast<size_t>(height))};
  stbi_image_free(data);
  return decoded;
}

Decoded DecodeRgbaWithStb(const std::vector<uint8_t>& file) {
  int width = 0, height = 0, channels = 0;
  stbi_uc* data = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &width, &height, &channels, 4);
  if (data == nullptr) throw std::runtime_error(std::string("stb_image: ") + stbi_failure_reason());
  Decoded decoded{width, height,
                  std::vector<uint8_t>(data, data + static_cast<size_t>(width) * static_cast<size_t>(height) * 4)};
  stbi_image_free(data);
  return decoded;
}

// Coverage is the alpha channel where the image has one, otherwise the gray value. The header is
// read first to find the channel count.
Decoded DecodeCoverageWithStb(const std::vector<uint8_t>& file) {
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(file.data(), static_cast<int>(file.size()), &width, &height, &channels))
    throw std::runtime_error(std::string("stb_image: ") + stbi_failure_reason());
  if (channels != 2 && channels != 4) return DecodeWithStb(file);
  stbi_uc* data = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &width, &height, &channels, 2);
  if (data == nullptr) throw std::runtime_error(std::string("stb_image: ") + stbi_failure_reason());
  Decoded decoded{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * static_cast<size_t>(height))};
  // Two channels come as gray and alpha in turn, so the alpha of pixel 3 is data[7].
  for (size_t i = 0; i < decoded.pixels.size(); ++i) decoded.pixels[i] = data[2 * i + 1];
  stbi_image_free(data);
  return decoded;
}

namespace {

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  // Widening before the shift keeps a high first byte out of the sign bit of int. Reading past the
  // end throws through at().
  return uint32_t{b.at(at)} << 24 | uint32_t{b.at(at + 1)} << 16 | uint32_t{b.at(at + 2)} << 8 | b.at(at + 3);
}
uint16_t Be16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1));
}

// Records of 16 bytes start at offset 12, with the tag first and the table's offset 8 bytes in:
// record 2 starts at 44 and its offset is read at 52. The tag must have four characters.
size_t TableOffset(const std::vector<uint8_t>& font, const char* tag) {
  const uint16_t tables = Be16(font, 4);
  for (size_t i = 0; i < tables; ++i) {
    const size_t record = 12 + 16 * i;
    if (std::memcmp(&font.at(record), tag, 4) == 0) return Be32(font, record + 8);
  }
  throw std::runtime_error(std::string("no table ") + tag);
}

}  // namespace

void WriteFontWithZeroLineHeight(const std::string& source, const std::string& target) {
  std::vector<uint8_t> font = ReadBytes(source);
  // The fill has no bounds check, so the tables must be long enough for the fields cleared below.
  const auto zero = [&](size_t at, size_t bytes) { std::fill_n(font.begin() + static_cast<long>(at), bytes, 0); };
  const size_t hhea = TableOffset(font, "hhea");
  zero(hhea + 4, 6);  // ascender, descender, lineGap
  // FreeType falls back to the OS/2 values when those in hhea are zero, so both tables have to be
  // cleared.
  const size_t os2 = TableOffset(font, "OS/2");
  zero(os2 + 68, 6);  // sTypoAscender, sTypoDescender, sTypoLineGap
  zero(os2 + 74, 4);  // usWinAscent, usWinDescent
  WriteBytes(target, font);
}

void WriteFontWithWideAdvance(const std::string& source, const std::string& target) {
  std::vector<uint8_t> font = ReadBytes(source);
  const size_t hhea = TableOffset(font, "hhea");
  // Big-endian 0x7FFF is 32767. Only the stated maximum changes; the advances of the single glyphs
  // stay as they are.
  font.at(hhea + 10) = 0x7F;  // advanceWidthMax
  font.at(hhea + 11) = 0xFF;
  WriteBytes(target, font);
}

// Each code point should have an outline: an empty glyph shares its offset with the next one,
// which would be damaged instead.
void WriteFontWithBrokenGlyphs(const std::string& source, const std::string& target,
                               const std::vector<uint32_t>& codePoints) {
  std::vector<uint8_t> font = ReadBytes(source);
  FT_Library library;
  FT_Init_FreeType(&library);
  FT_Face face;
  if (FT_New_Face(library, source.c_str(), 0, &face) != 0) throw std::runtime_error("cannot open " + source);
  const size_t glyf = TableOffset(font, "glyf");
  const size_t loca = TableOffset(font, "loca");
  const bool longOffsets = Be16(font, TableOffset(font, "head") + 50) != 0;
  for (uint32_t codePoint : codePoints) {
    const FT_UInt glyph = FT_Get_Char_Index(face, codePoint);
    if (glyph == 0) throw std::runtime_error("no glyph to break");
    // Short offsets are stored halved, so an entry of 100 means byte 200 of glyf; long ones are
    // used as they are.
    const size_t at = glyf + (longOffsets ? Be32(font, loca + 4 * glyph) : 2u * Be16(font, loca + 2 * glyph));
    // More contours than FreeType accepts in a simple glyph.
    font.at(at) = 0x10;
    font.at(at + 1) = 0x00;
  }
  // The face goes before the library, because FT_Done_FreeType also frees the faces still open.
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  WriteBytes(target, font);
}

// Root is not bound by file permissions, so tests that need a refusal must run as another user.
// Without root the program and font are used where they are. The copies fail if they already
// exist, so one call per directory, and the caller must let the other user into it.
UnprivilegedRun Unprivileged(const TempDir& dir) {
  UnprivilegedRun run{{}, kFFont};
  if (::geteuid() != 0) return run;
  run.options.uid = 65534;
  run.options.program = dir / "glyphbake";
  run.font = dir / "f_font.bdf";
  std::filesystem::copy_file(GLYPHBAKE_BINARY, run.options.program);
  std::filesystem::copy_file(kFFont, run.font);
  return run;
}

}  // namespace testing_support

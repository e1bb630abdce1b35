/*
 * Turns the program's arguments into options and plain arguments, then drives one bake with them.
 * Main readies the standard descriptors and signals, calls Run, and turns the exceptions it
 * catches into a message on standard error and status 1. Run answers help, version and face
 * listing itself; otherwise it fills a request, lets the metadata files add their callbacks, and
 * starts the conversion. A single table of options serves both the parser and the help text.
 */
#include "command_line.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "bake_pipeline.h"
#include "cell_metrics.h"
#include "coverage_report.h"
#include "face_list.h"
#include "fatal_error.h"
#include "metadata_files.h"
#include "sheet_files.h"

namespace glyphbake {

namespace {

// One long option: its name without "--", what its value is called (none if
// it takes none), its line in --help, and what it sets.
struct LongOption {
  const char* name;
  // Null marks an option without a value; both the parser and the help text branch on it.
  const char* valueName;
  const char* help;
  // Called during parsing, with an empty string for an option that takes no value. It may throw a
  // FatalError to refuse the value.
  void (*apply)(Options& options, const std::string& value);
};

// A whole number from least to most written in decimal digits alone, without
// sign or blanks; none for any other text.
std::optional<long> WholeNumber(const std::string& text, long least, long most) {
  long n = 0;
  // Any bad character, or a digit after n has passed most, sets n to most + 1, and it stays there.
  // With most 1024, "12a4" goes 1, 12, 1025, 1025 and is refused. As n grows only while it is at
  // most most, a long row of digits cannot overflow. Leading zeros are accepted: "007" is 7.
  for (const char c : text) n = c >= '0' && c <= '9' && n <= most ? 10 * n + (c - '0') : most + 1;
  if (text.empty() || n < least || n > most) return std::nullopt;
  return n;
}

// The value of an option that names a file to write.
std::string FilePath(const char* option, const std::string& value) {
  // None of these can name a file: "out/" is refused, "out/a.json" passes.
  if (value.empty() || value.back() == '/' || NameOf(value) == "." || NameOf(value) == "..")
    throw FatalError("Option " + Quoted(std::string("--") + option) + " needs the path of a file, not " +
                     Quoted(value));
  return value;
}

// A face number: decimal digits, 0 to 65535 (FreeType keeps 16 bits of it).
long FaceNumber(const std::string& value) {
  const std::optional<long> n = WholeNumber(value, 0, 65535);
  if (!n) throw FatalError("Option \"--face\" needs a face number from 0 to 65535, not " + Quoted(value));
  return *n;
}

// The match is exact, so "PNG" is refused.
SheetFormat FormatNamed(const std::string& value) {
  if (value == "tga") return SheetFormat::kTga;
  if (value == "tga-rows") return SheetFormat::kTgaRows;
  if (value == "png") return SheetFormat::kPng;
  throw FatalError("Option \"--format\" needs tga, tga-rows or png, not " + Quoted(value));
}

// The limit of --max-texture: decimal digits, 16 to 65535.
int32_t TextureLimit(const std::string& value) {
  const std::optional<long> n = WholeNumber(value, 16, 65535);
  if (!n) throw FatalError("Option \"--max-texture\" needs a number of pixels from 16 to 65535, not " + Quoted(value));
  // The cast loses nothing, as the value is at most 65535.
  return static_cast<int32_t>(*n);
}

// Refuses an empty value such as that of "--preview=", since an empty preview path would read as
// no preview asked for.
std::string NotEmpty(const char* option, const std::string& value) {
  if (value.empty()) throw FatalError("Option " + Quoted(std::string("--") + option) + " needs a value");
  return value;
}

// The order here is the order in the help text. Each function stores into Options, so when an
// option is repeated the last value holds.
const LongOption kOptions[] = {
    {"help", nullptr, "print this help and exit", [](Options& o, const std::string&) { o.help = true; }},
    {"version", nullptr, "print the version and exit", [](Options& o, const std::string&) { o.version = true; }},
    {"report", nullptr, "print a summary of the sheets after the run",
     [](Options& o, const std::string&) { o.report = true; }},
    {"metrics", "FILE", "write a JSON document of what every cell holds to FILE",
     [](Options& o, const std::string& value) { o.metrics = FilePath("metrics", value); }},
    {"fnt", "FILE", "write a BMFont text descriptor of the sheets to FILE",
     [](Options& o, const std::string& value) { o.fnt = FilePath("fnt", value); }},
    {"preview", "DIR", "write a page to look at the run in a browser into DIR",
     [](Options& o, const std::string& value) { o.preview = NotEmpty("preview", value); }},
    {"list-faces", nullptr, "list the faces of <font file>, their axes and named instances, and exit",
     [](Options& o, const std::string&) { o.listFaces = true; }},
    {"face", "N", "bake face N of a font collection (default 0)",
     [](Options& o, const std::string& value) { o.face.face = FaceNumber(value); }},
    {"instance", "N|NAME", "bake named instance N, or the one named NAME (or name:NAME), of a variable face",
     [](Options& o, const std::string& value) { o.face.instance = NotEmpty("instance", value); }},
    {"var", "TAG=V,...", "bake a variable face at these design coordinates, e.g. wght=700",
     [](Options& o, const std::string& value) { o.face.coordinates = NotEmpty("var", value); }},
    {"format", "FORMAT", "write the sheets as tga (the default), tga-rows or png",
     [](Options& o, const std::string& value) { o.format.format = FormatNamed(value); }},
    {"alpha", nullptr, "with --format=png: grey 255 with the coverage as alpha",
     [](Options& o, const std::string&) { o.format.alpha = true; }},
    {"max-texture", "N", "write a block whose sheet is wider or taller than N pixels as pages",
     [](Options& o, const std::string& value) { o.maxTexture = TextureLimit(value); }},
};

// Only full names match, not abbreviations. The pointer is into the static table, so it stays
// valid.
const LongOption* FindOption(const std::string& name) {
  for (const LongOption& option : kOptions)
    if (name == option.name) return &option;
  return nullptr;
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      line.arguments.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const size_t equals = arg.find('=');
    // In "--face=2" the "=" is at index 6, so the name is the 4 characters from index 2, "face".
    // Without "=" the name runs to the end.
    const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const LongOption* option = FindOption(name);
    if (option == nullptr) throw FatalError("Unknown option " + Quoted(arg.substr(0, equals)));
    std::string value;
    if (option->valueName == nullptr) {
      if (equals != std::string::npos) throw FatalError("Option " + Quoted("--" + name) + " takes no value");
    } else if (equals != std::string::npos) {
      // Only the first "=" splits: "--var=wght=700" gives the value "wght=700".
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      // The next argument is taken as it stands, even if it begins with "--", and the loop skips
      // past it.
      value = argv[++i];
    } else {
      throw FatalError("Option " + Quoted("--" + name) + " needs a value");
    }
    option->apply(line.options, value);
  }
  // Checked after the loop, so that --alpha and --format may come in either order.
  if (line.options.format.alpha && line.options.format.format != SheetFormat::kPng)
    throw FatalError("Option \"--alpha\" needs --format=png");
  return line;
}

std::string HelpText(const std::string& program) {
  std::string text = "Usage: " + program + " [<options>] <font file> <target dir> [<desired height>]\n";
  text += "       " + program + " --list-faces <font file>\n";
  text +=
      "Bakes every Unicode block that the font touches into a grid of equal cells, one\n"
      "run-length compressed 8-bit grey TGA sheet per block, in <target dir>.\n"
      "<desired height> is the cell height in pixels, 1 to 6178 (default 112).\n"
      "\n"
      "Options:\n";
  for (const LongOption& option : kOptions) {
    std::string left = std::string("  --") + option.name;
    if (option.valueName != nullptr) left += std::string("=") + option.valueName;
    // Pads to column 24 but keeps at least two blanks: "  --help" has 8 characters and gets 16
    // blanks, while a left part of 23 would grow to 25.
    left.resize(std::max<size_t>(left.size() + 2, 24), ' ');
    text += left + option.help + "\n";
  }
  text +=
      "  --                    end the options; what follows are arguments\n"
      "\n"
      "Environment:\n"
      "  GLYPHBAKE_THREADS=N   render with at most N threads, 1 to 1024 (default: every core)\n";
  return text;
}

int ThreadCount() {
  // A variable that is set but empty is refused too, not treated as unset.
  if (const char* setting = std::getenv("GLYPHBAKE_THREADS")) {
    const std::optional<long> n = WholeNumber(setting, 1, 1024);
    if (!n) throw FatalError("GLYPHBAKE_THREADS must be a whole number from 1 to 1024, not " + Quoted(setting));
    return static_cast<int>(*n);
  }
  cpu_set_t cpus;
  // Counts the processors this process is allowed to run on, which may be fewer than the machine
  // has. If the mask cannot be read, the library's count is used; that may be 0, hence the floor
  // of 1.
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

// Prints text on standard output for --help and --version; exit status 0 if it got there.
int PrintOut(const std::string& text) {
  // Output is buffered, so an error such as a full disk may show only at the flush.
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0)
    throw FatalError(std::string("Failed to write to standard output: ") + std::strerror(errno));
  return 0;
}

// The whole line is parsed first, so a bad option fails even beside --help. Help, then version,
// then the face list are answered before the usual arguments are counted, so they work without a
// target directory.
int Run(const char* program, int argc, char** argv) {
  const CommandLine line = ParseCommandLine(argc, argv);
  if (line.options.help) return PrintOut(HelpText(program));
  if (line.options.version) return PrintOut("glyphbake " GLYPHBAKE_VERSION "\n");
  const std::vector<std::string>& args = line.arguments;
  if (line.options.listFaces) {
    if (args.size() != 1) {
      std::fprintf(stderr, "Usage: %s --list-faces <font file>\n", program);
      return 1;
    }
    return PrintOut(FaceList(args[0]));
  }
  if (args.size() != 2 && args.size() != 3) {
    std::fprintf(stderr, "Usage: %s <font file> <target dir> [<desired height>]\nPlease read the docs!\n",
                 program);
    return 1;
  }
  const std::string& fontPath = args[0];
  const std::string& targetDir = args[1];
  const int32_t desiredHeight = args.size() == 3 ? std::atoi(args[2].c_str()) : kDefaultHeight;
  if (desiredHeight < kMinHeight || desiredHeight > kMaxHeight)
    throw FatalError("Desired height " + std::to_string(desiredHeight) + " is outside the supported range 1 to 6178");
  // Read before the target directory is created, so that a bad setting leaves no new directory
  // behind. The face choice is checked ahead of it for the same reason.
  const int threads = ThreadCount();
  const Options& options = line.options;
  CheckFaceChoice(fontPath, options.face);
  CreateDirectory(targetDir);
  // The directories of the metadata files are opened now, so that one that
  // cannot be written to stops the run before it bakes.
  MetadataFiles metadata(options.metrics, options.fnt, options.preview, targetDir);
  BakeRequest request;
  request.fontPath = fontPath;
  request.targetDir = targetDir;
  request.desiredHeight = desiredHeight;
  request.threads = threads;
  request.face = options.face;
  request.format = options.format;
  request.maxTexture = options.maxTexture;
  // Comes after the fields are filled, because Prepare reads the request's format and adds its
  // callbacks to it.
  metadata.Prepare(request);
  const BakeResult result = ConvertFont(request, [&](const BakeResult& baked) {
    // The summary is printed first, so it is already out if a metadata file then fails; if
    // printing fails, the exception keeps those files from being written.
    if (options.report) PrintOut(CoverageReport(baked));
    metadata.Write(request, baked);
  });
  // A run can end without an exception and still have sheets that were not written; that also
  // gives status 1.
  return result.allWritten ? 0 : 1;
}

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that no
// file of the run takes one of them and receives what is meant for a stream.
bool OpenClosedStandardDescriptors() {
  // The ascending order matters: when fd is reached, every lower descriptor is open, so open must
  // return fd itself. With 0 and 2 closed, the first open gives 0, 1 is left alone, and the next
  // gives 2.
  for (int fd = 0; fd <= 2; ++fd) {
    // errno means something only after fcntl has returned -1; an open descriptor is skipped before
    // it is looked at.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one.
    if (::open("/dev/null", O_RDWR) != fd) return false;
  }
  return true;
}

}  // namespace

int Main(int argc, char** argv) {
  // A caller may start a program with no arguments at all, not even its name, so a fixed name
  // stands in for the usage texts.
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "glyphbake";
  // Done before the run opens any file, since such a file could otherwise take a stream's number.
  if (!OpenClosedStandardDescriptors()) {
    std::fprintf(stderr, "Cannot open /dev/null for a closed standard stream: %s\n", std::strerror(errno));
    return 1;
  }
  RemoveTemporaryFilesOnInterrupt();
  // Past a file size limit a write fails with EFBIG, and the run reports it, instead of ending at once.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return Run(program, argc, argv);
  } catch (const FatalError& error) {
    std::fprintf(stderr, "%s\n", error.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "Out of memory\n");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Internal error: %s\n", error.what());
  }
  // Reached only after one of the handlers has printed its message.
  return 1;
}

}  // namespace glyphbake

/*
 * Turns the program's arguments into one baking run and its exit status. Main prepares the
 * standard descriptors and signals, then calls Run, which has ParseCommandLine fill an Options
 * through the kOptions table, answers the options that only print, and otherwise copies the
 * choices into a BakeRequest for ConvertFont. The same table produces the help text, so an option
 * is added in one place. Errors in the input are thrown as FatalError from wherever they are
 * noticed and become a message and status 1 in Main.
 */
#include "command_line.h"

#include <fcntl.h>
#include <pthread.h>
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
#include "unicode_blocks.h"

namespace glyphbake {

namespace {

// One long option: its name without "--", what its value is called (none if
// it takes none), its line in --help, and what it sets.
struct LongOption {
  const char* name;
  const char* valueName;
  const char* help;
  // A plain function pointer, so a lambda in the table cannot capture anything. The value is an
  // empty string for an option whose valueName is null.
  void (*apply)(Options& options, const std::string& value);
};

// A whole number from least to most written in decimal digits alone, without
// sign or blanks; none for any other text.
std::optional<long> WholeNumber(const std::string& text, long least, long most) {
  long n = 0;
  // A bad character or a number past the limit sets n to most + 1, and n then stays there because
  // n <= most fails for every later character. With most = 10, "2x5" goes 2, 11, 11 and is
  // refused. This also keeps long digit strings from overflowing.
  for (const char c : text) n = c >= '0' && c <= '9' && n <= most ? 10 * n + (c - '0') : most + 1;
  // Empty text needs its own test: the loop leaves n at 0, which would pass where least is 0.
  // Leading zeros are accepted, so "007" is 7.
  if (text.empty() || n < least || n > most) return std::nullopt;
  return n;
}

// The value of an option that names a file to write.
std::string FilePath(const char* option, const std::string& value) {
  if (value.empty() || value.back() == '/' || NameOf(value) == "." || NameOf(value) == "..")
    throw FatalError("Option " + Quoted(std::string("--") + option) + " needs the path of a file, not " +
                     Quoted(value));
  return value;
}

// A face number: decimal digits, 0 to 65535 (FreeType keeps 16 bits of it).
long FaceNumber(const std::string& value, const char* option = "face") {
  // The option's name is a parameter because --fallback-face shares this check and its message
  // must name the option the user typed.
  const std::optional<long> n = WholeNumber(value, 0, 65535);
  if (!n)
    throw FatalError("Option " + Quoted(std::string("--") + option) + " needs a face number from 0 to 65535, not " +
                     Quoted(value));
  return *n;
}

// The match is exact and case-sensitive: "PNG" is refused.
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
  return static_cast<int32_t>(*n);
}

Hinting HintingNamed(const std::string& value) {
  // Spellings come from HintingName, but a new mode must still be added to this list and to the
  // message below, or it cannot be chosen.
  for (const Hinting hinting : {Hinting::kNormal, Hinting::kLight, Hinting::kNone})
    if (value == HintingName(hinting)) return hinting;
  throw FatalError("Option \"--hinting\" needs normal, light or none, not " + Quoted(value));
}

RenderMode RenderModeNamed(const std::string& value) {
  for (const RenderMode mode : {RenderMode::kGrey, RenderMode::kMono, RenderMode::kSdf})
    if (value == RenderModeName(mode)) return mode;
  throw FatalError("Option \"--render\" needs grey, mono or sdf, not " + Quoted(value));
}

// The spread of --sdf-spread: decimal digits, as many pixels as FreeType's SDF renderers take.
int32_t SdfSpread(const std::string& value) {
  // The check and the message use the same two constants, so a changed limit shows up in both. The
  // range in the --help line is written out separately.
  const std::optional<long> n = WholeNumber(value, kMinSdfSpread, kMaxSdfSpread);
  if (!n)
    throw FatalError("Option \"--sdf-spread\" needs a number of pixels from " + std::to_string(kMinSdfSpread) +
                     " to " + std::to_string(kMaxSdfSpread) + ", not " + Quoted(value));
  return static_cast<int32_t>(*n);
}

DescriptorForm DescriptorFormNamed(const std::string& value) {
  if (value == "text") return DescriptorForm::kText;
  if (value == "xml") return DescriptorForm::kXml;
  throw FatalError("Option \"--fnt-format\" needs text or xml, not " + Quoted(value));
}

KerningChoice KerningNamed(const std::string& value) {
  if (value == "auto") return KerningChoice::kAuto;
  if (value == "gpos") return KerningChoice::kGpos;
  if (value == "kern") return KerningChoice::kKern;
  if (value == "none") return KerningChoice::kNone;
  throw FatalError("Option \"--kerning\" needs auto, gpos, kern or none, not " + Quoted(value));
}

// The list of --kerning-blocks, read as --blocks reads its own, its refusal naming this option.
BlockList KerningBlocks(const std::string& value) {
  // ParseBlockList's refusals may quote "--blocks", which would point the user at the wrong
  // option. Only the first quoted occurrence is replaced; a message without it passes on
  // unchanged.
  try {
    return ParseBlockList(value);
  } catch (const FatalError& error) {
    std::string message = error.what();
    const std::string option = "\"--blocks\"";
    if (const size_t at = message.find(option); at != std::string::npos)
      message.replace(at, option.size(), "\"--kerning-blocks\"");
    throw FatalError(message);
  }
}

std::string NotEmpty(const char* option, const std::string& value) {
  // An empty value does get this far: "--preview=" contains an equals sign, so the parser accepts
  // it as a value that was given.
  if (value.empty()) throw FatalError("Option " + Quoted(std::string("--") + option) + " needs a value");
  return value;
}

// The fallback that --fallback-face and --fallback-instance apply to: the last one given.
FallbackChoice& LastFallback(Options& o, const char* option) {
  // Must precede back(), which is undefined on an empty vector. The order on the command line
  // matters here: in "--fallback A --fallback-face 1 --fallback B" the face number goes to A. The
  // returned reference holds only until the next fallback is added, so callers use it at once.
  if (o.fallbacks.empty())
    throw FatalError("Option " + Quoted(std::string("--") + option) + " needs a --fallback before it");
  return o.fallbacks.back();
}

// The cells record the font that drew them in a byte.
constexpr size_t kMostFallbacks = 254;

// Appends, so that repeated options build a list in the order given. CellContent::font uses 0 for
// the main font, so the fallbacks take 1 to 254 and fit its uint8_t.
void AddFallback(Options& o, const std::string& value) {
  if (o.fallbacks.size() == kMostFallbacks)
    throw FatalError("Option \"--fallback\" is given more than " + std::to_string(kMostFallbacks) + " times");
  FallbackChoice fallback{NotEmpty("fallback", value), {}};
  fallback.face.optionPrefix = "fallback-";
  o.fallbacks.push_back(std::move(fallback));
}

// The order here is the order in --help. Entries mostly just store their value, leaving checks
// between options to ParseCommandLine, so that options can come in any order; the fallback options
// are the exception. The "Chosen" flags record that an option was given at all, which its value
// cannot tell when it equals the default. Giving a single-valued option twice keeps the later
// value.
const LongOption kOptions[] = {
    {"help", nullptr, "print this help and exit", [](Options& o, const std::string&) { o.help = true; }},
    {"version", nullptr, "print the version and exit", [](Options& o, const std::string&) { o.version = true; }},
    {"report", nullptr, "print a summary of the sheets after the run",
     [](Options& o, const std::string&) { o.report = true; }},
    {"metrics", "FILE", "write a JSON document of what every cell holds to FILE",
     [](Options& o, const std::string& value) { o.metrics = FilePath("metrics", value); }},
    {"fnt", "FILE", "write a BMFont descriptor to FILE; its pages: one size, PNG with alpha unless --format",
     [](Options& o, const std::string& value) { o.fnt = FilePath("fnt", value); }},
    {"fnt-format", "FORM", "with --fnt: the descriptor as text (the default) or xml",
     [](Options& o, const std::string& value) {
       o.descriptor.form = DescriptorFormNamed(value);
       o.descriptorChosen = true;
     }},
    {"fnt-astral", nullptr, "with --fnt: also the chars above U+FFFF (UTF-16 keyed loaders misread them)",
     [](Options& o, const std::string&) {
       o.descriptor.astral = true;
       o.descriptorChosen = true;
     }},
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
     [](Options& o, const std::string& value) {
       // An explicit --format=tga must differ from no --format: with --fnt, the first keeps TGA
       // and the second switches to PNG.
       o.format.format = FormatNamed(value);
       o.formatChosen = true;
     }},
    {"alpha", nullptr, "with --format=png (the default of --fnt): grey 255 with the coverage as alpha",
     [](Options& o, const std::string&) { o.format.alpha = true; }},
    {"color", nullptr, "colour glyphs in colour: RGBA PNG sheets, grey glyphs white over their coverage",
     [](Options& o, const std::string&) {
       o.format.color = true;
       o.face.scaleColorStrikes = true;
     }},
    {"premultiplied", nullptr, "with --color: RGBA premultiplied by alpha (default: straight alpha)",
     [](Options& o, const std::string&) { o.format.premultiplied = true; }},
    {"max-texture", "N", "write a block whose sheet is wider or taller than N pixels as pages",
     [](Options& o, const std::string& value) { o.maxTexture = TextureLimit(value); }},
    {"hinting", "MODE", "hint glyphs as normal (FreeType's default, as without it), light or none",
     [](Options& o, const std::string& value) { o.render.hinting = HintingNamed(value); }},
    {"render", "MODE", "render glyphs as grey coverage (the default), mono (0 and 255) or sdf (a distance field)",
     [](Options& o, const std::string& value) { o.render.mode = RenderModeNamed(value); }},
    {"sdf-spread", "N", "with --render=sdf: the distance field's spread, 2 to 32 pixels (default 8)",
     [](Options& o, const std::string& value) {
       // Set even when the value given is the default, so that --sdf-spread=8 without --render=sdf
       // is refused like any other spread.
       o.render.spread = SdfSpread(value);
       o.spreadChosen = true;
     }},
    {"blocks", "LIST", "bake only these blocks and ranges, e.g. BasicLatin,U+2500-257F; unicode: the current blocks",
     [](Options& o, const std::string& value) { o.blocks = ParseBlockList(value); }},
    {"progress", nullptr, "show the sheets and cells done and the time taken on standard error as the run goes",
     [](Options& o, const std::string&) { o.progress = true; }},
    {"fallback", "FONT", "draw the code points the fonts before have no glyph for from FONT; repeatable, in order",
     AddFallback},
    {"fallback-face", "N", "the last --fallback: its face N of a font collection (default 0)",
     [](Options& o, const std::string& value) {
       LastFallback(o, "fallback-face").face.face = FaceNumber(value, "fallback-face");
     }},
    {"fallback-instance", "N|NAME", "the last --fallback: its named instance N, or the one named NAME",
     [](Options& o, const std::string& value) {
       LastFallback(o, "fallback-instance").face.instance = NotEmpty("fallback-instance", value);
     }},
    {"kerning", "SOURCE", "kerning pairs of --fnt and --metrics from auto (GPOS, else kern), gpos, kern or none",
     [](Options& o, const std::string& value) {
       o.kerning = KerningNamed(value);
       o.kerningChosen = true;
     }},
    {"kerning-blocks", "LIST", "pair the code points of these blocks, as --blocks (default Latin, Greek, Cyrillic)",
     [](Options& o, const std::string& value) {
       o.kerningBlocks = KerningBlocks(value);
       o.kerningChosen = true;
     }},
};

// Names must match in full, so "--rep" does not stand for "--report". Returns null for an unknown
// name, which the caller turns into the error.
const LongOption* FindOption(const std::string& name) {
  for (const LongOption& option : kOptions)
    if (name == option.name) return &option;
  return nullptr;
}

}  // namespace

// Works in two stages: the loop applies options one by one as they appear, then the checks below
// look at the finished set. A check between two options belongs in the second stage, since in the
// loop the other option may not have been read yet.
CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Anything that does not begin with two dashes is an argument, including "-" and "-x", and
    // options may still follow it. After a bare "--" everything is an argument.
    if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      line.arguments.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const size_t equals = arg.find('=');
    // Splits at the first equals sign only, so "--var=wght=700" gives the name "var" and the value
    // "wght=700". In "--face=2" the sign is at index 6, hence a name of 6 - 2 = 4 characters.
    const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const LongOption* option = FindOption(name);
    if (option == nullptr) throw FatalError("Unknown option " + Quoted(arg.substr(0, equals)));
    std::string value;
    if (option->valueName == nullptr) {
      // Even "--report=" with nothing after the sign is refused.
      if (equals != std::string::npos) throw FatalError("Option " + Quoted("--" + name) + " takes no value");
    } else if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like: after "--metrics", a following
      // "--report" is the file's name and not an option. Advancing i keeps the loop from reading
      // it again.
      value = argv[++i];
    } else {
      throw FatalError("Option " + Quoted("--" + name) + " needs a value");
    }
    option->apply(line.options, value);
    // Run uses this to choose when the target directory is created. A bare "--" does not count, as
    // it never reaches this line.
    line.options.any = true;
  }
  Options& options = line.options;
  if (options.descriptorChosen && options.fnt.empty())
    throw FatalError("Options \"--fnt-format\" and \"--fnt-astral\" need --fnt");
  if (options.format.premultiplied && !options.format.color)
    throw FatalError("Option \"--premultiplied\" needs --color");
  // An explicit format is checked before PNG is forced; the other way round, --color --format=tga
  // would be silently changed instead of refused. Without --format, --color simply means PNG.
  if (options.format.color) {
    if (options.format.alpha) throw FatalError("Options \"--color\" and \"--alpha\" do not go together: RGBA sheets have alpha");
    if (options.formatChosen && options.format.format != SheetFormat::kPng)
      throw FatalError("Option \"--color\" needs --format=png, not " +
                       Quoted(options.format.format == SheetFormat::kTga ? "tga" : "tga-rows"));
    options.format.format = SheetFormat::kPng;
  }
  if (options.kerningChosen && options.fnt.empty() && options.metrics.empty() && options.preview.empty())
    throw FatalError("Options \"--kerning\" and \"--kerning-blocks\" need --fnt, --metrics or --preview");
  // What a descriptor names is drawn by engines as it is: white glyphs over coverage as alpha.
  if (!options.fnt.empty() && !options.formatChosen && !options.format.color)
    options.format = {SheetFormat::kPng, true};
  // Has to follow the --fnt default above: --fnt --alpha without --format is already PNG by now
  // and passes, while --alpha on its own still has the default TGA and is refused.
  if (options.format.alpha && options.format.format != SheetFormat::kPng)
    throw FatalError("Option \"--alpha\" needs --format=png");
  if (options.spreadChosen && options.render.mode != RenderMode::kSdf)
    throw FatalError("Option \"--sdf-spread\" needs --render=sdf");
  if (options.format.color && options.render.mode != RenderMode::kGrey)
    throw FatalError("Options \"--color\" and \"--render=" + std::string(RenderModeName(options.render.mode)) +
                     "\" do not go together: colour glyphs are drawn in grey levels");
  return line;
}

std::string HelpText(const std::string& program) {
  std::string text = "Usage: " + program + " [<options>] <font file> <target dir> [<desired height>]\n";
  text += "       " + program + " --list-faces <font file>\n";
  text +=
      "Bakes every Unicode block that the font touches into a grid of equal cells, one\n"
      "grey sheet per block (run-length compressed TGA, or PNG), in <target dir>, and\n"
      "on request a summary, a JSON document of the cells, a BMFont descriptor and a\n"
      "preview page; the code points it lacks from fallback fonts, mono, distance-field\n"
      "or colour (RGBA) sheets, and kerning from GPOS or the kern table.\n"
      "<desired height> is the cell height in pixels, 1 to 6178 (default 112).\n"
      "\n"
      "Options:\n";
  for (const LongOption& option : kOptions) {
    std::string left = std::string("  --") + option.name;
    if (option.valueName != nullptr) left += std::string("=") + option.valueName;
    // Pads to column 24 but leaves at least two blanks after a long name: "  --face=N" has 10
    // characters and grows to 24, while "  --fallback-instance=N|NAME" has 28 and grows to 30.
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
  // A variable that is set but empty is refused too, since WholeNumber takes no empty text; only
  // an unset one leads to the core count.
  if (const char* setting = std::getenv("GLYPHBAKE_THREADS")) {
    const std::optional<long> n = WholeNumber(setting, 1, 1024);
    if (!n) throw FatalError("GLYPHBAKE_THREADS must be a whole number from 1 to 1024, not " + Quoted(setting));
    return static_cast<int>(*n);
  }
  // Counts the processors this process may run on, not those of the machine: pinned to two cores,
  // it gets 2.
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  // Reached when the affinity call fails, for instance because the machine has more processors
  // than cpu_set_t can hold. hardware_concurrency may return 0 when it does not know, hence the
  // minimum of 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

// The reason text could not be written whole to standard output, or 0. A
// reader that has gone is EPIPE: the SIGPIPE of this thread's write is taken
// here, so that it does not end the run.
int WriteOut(const std::string& text) {
  // SIGPIPE is blocked before the first write, so that a closed pipe leaves the signal pending and
  // makes write return EPIPE instead of ending the process. `before` keeps the thread's earlier
  // mask for the end.
  sigset_t brokenPipe, before;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &brokenPipe, &before);
  int error = 0;
  for (size_t done = 0; done < text.size() && error == 0;) {
    // write may take only part of the text, as pipes often do, so each turn continues from what is
    // done. An EINTR is retried; any other error ends the loop, with the earlier parts already
    // written.
    const ssize_t written = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (written >= 0)
      done += static_cast<size_t>(written);
    else if (errno != EINTR)
      error = errno;
  }
  // The pending signal must be consumed before the mask is restored, or it would be delivered at
  // that moment. If the caller already had SIGPIPE blocked, restoring cannot deliver it, and it is
  // left pending.
  if (error == EPIPE && !sigismember(&before, SIGPIPE)) {
    // A zero timeout makes sigtimedwait a poll. If nothing is pending, as when SIGPIPE is ignored,
    // it fails with EAGAIN and the loop ends without waiting.
    const timespec now{};
    while (::sigtimedwait(&brokenPipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return error;
}

[[noreturn]] void FailWriteOut(int error) {
  throw FatalError(std::string("Failed to write to standard output: ") + std::strerror(error));
}

// Prints text on standard output for --help, --version and --list-faces; exit status 0 if it got there.
int PrintOut(const std::string& text) {
  if (const int error = WriteOut(text)) FailWriteOut(error);
  return 0;
}

int Run(const char* program, int argc, char** argv) {
  const CommandLine line = ParseCommandLine(argc, argv);
  // Answered before the arguments are counted, so --help works without a font. Parsing comes
  // first, however, so --help beside an unknown option still ends in the error. With both options
  // given, help wins over the version.
  if (line.options.help) return PrintOut(HelpText(program));
  if (line.options.version)
    return PrintOut("glyphbake " GLYPHBAKE_VERSION "\nblocks of Unicode " + std::string(kUnicodeVersion) + "\n");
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
  // atoi gives 0 for text with no leading number, such as "abc", which the range check then
  // refuses. It stops at the first other character, so "12px" counts as 12.
  const int32_t desiredHeight = args.size() == 3 ? std::atoi(args[2].c_str()) : kDefaultHeight;
  if (desiredHeight < kMinHeight || desiredHeight > kMaxHeight)
    throw FatalError("Desired height " + std::to_string(desiredHeight) + " is outside the supported range 1 to 6178");
  // Read here so that a bad GLYPHBAKE_THREADS ends the run before the target directory is created.
  const int threads = ThreadCount();
  const Options& options = line.options;
  CheckFaceChoice(fontPath, options.face);
  for (const FallbackChoice& fallback : options.fallbacks) CheckFallback(fallback);
  // Without options the target directory comes first, before the font is
  // opened; with any, every path is checked before anything is created.
  if (!options.any) CreateDirectory(targetDir);
  std::vector<std::string> fallbackPaths;
  for (const FallbackChoice& fallback : options.fallbacks) fallbackPaths.push_back(fallback.path);
  MetadataFiles metadata(options.metrics, options.fnt, options.preview, fontPath, targetDir, options.any,
                         fallbackPaths);
  metadata.ChooseDescriptor(options.descriptor);
  BakeRequest request;
  request.fontPath = fontPath;
  request.targetDir = targetDir;
  request.desiredHeight = desiredHeight;
  request.threads = threads;
  request.face = options.face;
  request.fallbacks = options.fallbacks;
  request.format = options.format;
  request.maxTexture = options.maxTexture;
  request.render = options.render;
  // Assigned only when --blocks was given; otherwise the request keeps its own default. The same
  // holds for kerningBlocks below.
  if (options.blocks) request.blocks = options.blocks->Table();
  request.progress = options.progress;
  request.kerningChoice = options.kerning;
  if (options.kerningBlocks) request.kerningBlocks = options.kerningBlocks->Table();
  metadata.Prepare(request);
  // Only switches the flag on, so a value the request already has is not cleared when there is no
  // report. It must be set before ConvertFont receives the request.
  if (options.report) request.recordCells = true;  // the report names the glyphs that failed
  // The callback borrows metadata, options and request by reference, so they must outlive this
  // call. An error in printing the report is held in reportError and thrown only after
  // metadata.Write.
  const BakeResult result = ConvertFont(request, [&](const BakeResult& baked) {
    // The files are written even when the report cannot be printed.
    const int reportError = options.report ? WriteOut(CoverageReport(baked)) : 0;
    metadata.Write(request, baked);
    if (reportError) FailWriteOut(reportError);
  });
  // A run can finish without an exception and still not have written everything; the exit status
  // is then 1 as well.
  return result.allWritten ? 0 : 1;
}

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that no
// file of the run takes one of them and receives what is meant for a stream.
bool OpenClosedStandardDescriptors() {
  // Must go upwards: open returns the lowest free number, so with 0 and 2 closed, starting at 2
  // would get 0 back. An error other than EBADF does not mean the descriptor is closed, and it is
  // left alone.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one.
    if (::open("/dev/null", O_RDWR) != fd) return false;
  }
  return true;
}

}  // namespace

int Main(int argc, char** argv) {
  // A program can be started with an empty argument list, so argv[0] is used only after both
  // tests.
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "glyphbake";
  // Comes before the run opens any file, since the first one opened could otherwise take a closed
  // standard descriptor's number.
  if (!OpenClosedStandardDescriptors()) {
    std::fprintf(stderr, "Cannot open /dev/null for a closed standard stream: %s\n", std::strerror(errno));
    return 1;
  }
  RemoveTemporaryFilesOnInterrupt();
  // Past a file size limit a write fails with EFBIG, and the run reports it, instead of ending at once.
  std::signal(SIGXFSZ, SIG_IGN);
  // std::bad_alloc derives from std::exception, so its handler must stand before the general one,
  // or running out of memory would be reported as an internal error. After any of the handlers,
  // control falls through to the status 1 below.
  try {
    return Run(program, argc, argv);
  } catch (const FatalError& error) {
    std::fprintf(stderr, "%s\n", error.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "Out of memory\n");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Internal error: %s\n", error.what());
  }
  return 1;
}

}  // namespace glyphbake

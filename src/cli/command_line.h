#pragma once
// Command line: the arguments, the options, the environment, the exit
// statuses and the messages. Everything the user gives is read and checked
// here, before anything is created; then the run goes to ConvertFont.

#include <cstdint>
#include <optional>
#include <string>

#include "block_list.h"
#include "bmfont_descriptor.h"
#include "font_face.h"
#include "render_settings.h"
#include "kerning.h"
#include "sheet_format.h"
#include <vector>

namespace glyphbake {

// What the options ask for.
struct Options {
  bool help = false;
  bool version = false;
  bool report = false;  // a coverage summary on standard output after the run
  std::string metrics;  // the path of the metrics document, if one is asked for
  std::string fnt;      // the path of the BMFont descriptor, if one is asked for
  DescriptorChoice descriptor;  // its form, and whether it has the chars above U+FFFF
  bool descriptorChosen = false;
  std::string preview;  // the directory of the preview page, if one is asked for
  bool listFaces = false;  // list the faces of the font file instead of baking
  FaceChoice face;         // the face and instance to bake
  std::vector<FallbackChoice> fallbacks;  // the fonts drawn from where the font has no glyph, in order
  FormatChoice format;     // the sheets' file format
  bool formatChosen = false;  // by --format
  int32_t maxTexture = 0;  // the largest side of a sheet; 0 for none
  RenderSettings render;   // --hinting, --render, --sdf-spread
  bool spreadChosen = false;  // by --sdf-spread
  std::optional<BlockList> blocks;  // the blocks to bake instead of the built-in table's
  bool progress = false;   // a line of progress on standard error during the run
  KerningChoice kerning = KerningChoice::kAuto;  // where the kerning pairs come from
  std::optional<BlockList> kerningBlocks;        // whose code points are paired, instead of the default
  bool kerningChosen = false;                    // by --kerning or --kerning-blocks
  bool any = false;        // whether any option was given: then every path is checked before anything is created
};

// The command line read: the options, and the arguments in their order.
struct CommandLine {
  Options options;
  std::vector<std::string> arguments;
};

// Options are long only, "--name" or "--name=value" or "--name value"; "--"
// ends them. Every other argument, "-" and "-20" among them, is an argument.
// An unknown option, or a value missing or where none is taken, is a
// FatalError naming the option.
CommandLine ParseCommandLine(int argc, char** argv);

// The text of --help.
std::string HelpText(const std::string& program);

// The number of threads for the run: GLYPHBAKE_THREADS if set, else every core
// the process may use.
int ThreadCount();

// The whole command: returns the exit status.
int Main(int argc, char** argv);

}  // namespace glyphbake

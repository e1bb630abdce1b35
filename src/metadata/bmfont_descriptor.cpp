#include "bmfont_descriptor.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "fatal_error.h"
#include "parallel_text.h"
#include "sheet_files.h"

namespace glyphbake {

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The length of the UTF-8 sequence at text[i], 0 if none starts there.
size_t Utf8Length(const std::string& text, size_t i) {
  const auto byte = [&](size_t j) { return static_cast<unsigned char>(text[j]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  // The sequence's length, its smallest code point (shorter ones are overlong) and the lead's bits.
  struct Form {
    unsigned char mask, lead;
    size_t length;
    uint32_t least;
  };
  constexpr Form kForms[] = {{0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
  const Form* form = nullptr;
  for (const Form& f : kForms)
    if ((lead & f.mask) == f.lead) form = &f;
  if (form == nullptr) return 0;
  const size_t length = form->length;
  const uint32_t least = form->least;
  uint32_t code = lead & static_cast<unsigned char>(~form->mask);
  if (i + length > text.size()) return 0;
  for (size_t j = i + 1; j < i + length; ++j) {
    if ((byte(j) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(j) & 0x3F);
  }
  const bool valid = code >= least && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
  return valid ? length : 0;
}

void AppendNumber(std::string& text, int64_t value) {
  char digits[24];
  text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// One line of the text form, or one element of the XML form, made attribute
// by attribute; values of text are made safe by the caller.
class Tag {
 public:
  Tag(std::string& text, DescriptorForm form, const char* name, const char* indent = "  ")
      : text_(text), xml_(form == DescriptorForm::kXml) {
    if (xml_) {
      text_ += indent;
      text_ += '<';
    }
    text_ += name;
  }
  ~Tag() { text_ += xml_ ? "/>\n" : "\n"; }
  Tag(const Tag&) = delete;
  Tag& operator=(const Tag&) = delete;

  Tag& Number(const char* key, int64_t value) {
    Key(key);
    if (xml_) text_ += '"';
    AppendNumber(text_, value);
    if (xml_) text_ += '"';
    return *this;
  }
  Tag& Quoted(const char* key, const std::string& value) {
    Key(key);
    text_ += '"';
    text_ += value;
    text_ += '"';
    return *this;
  }
  // A list of numbers, which the text form writes without quotes.
  Tag& List(const char* key, const char* value) {
    if (xml_) return Quoted(key, value);
    Key(key);
    text_ += value;
    return *this;
  }

 private:
  void Key(const char* key) {
    text_ += ' ';
    text_ += key;
    text_ += '=';
  }
  std::string& text_;
  const bool xml_;
};

// Where chars are placed: the pen's column and the baseline's row in a cell,
// and `base`, the baseline below a line's top, which is the ascender above it.
struct Placement {
  int32_t penX = 0;
  int32_t baseInCell = 0;  // the baseline's row in a cell
  int32_t base = 0;
};

// The char of cell k of a sheet, which holds a glyph: its box in the page, and
// its offsets from the pen on the line's top, so that its ink lands where
// FreeType places it (bitmap_left right of the pen, bitmap_top above the baseline).
void AppendChar(std::string& text, DescriptorForm form, const SheetWritten& sheet, size_t k, const CellMetrics& m,
                const Placement& placed, int64_t page, int32_t channel) {
  const CellRecord& cell = sheet.records[k];
  const int64_t cellX = int64_t{m.cellWidth} * (static_cast<int64_t>(k) % sheet.grid.columns);
  const int64_t cellY = int64_t{m.cellHeight} * (static_cast<int64_t>(k) / sheet.grid.columns);
  const bool inked = cell.inkWidth > 0 && cell.inkHeight > 0;
  Tag(text, form, "char", "    ")
      .Number("id", sheet.first + static_cast<int64_t>(k))
      .Number("x", cellX + cell.inkLeft)
      .Number("y", cellY + cell.inkTop)
      .Number("width", inked ? cell.inkWidth : 0)
      .Number("height", inked ? cell.inkHeight : 0)
      .Number("xoffset", inked ? cell.inkLeft - placed.penX : 0)
      .Number("yoffset", inked ? cell.inkTop - placed.baseInCell + placed.base : 0)
      .Number("xadvance", At26Dot6(cell.advance).pixels)
      .Number("page", page)
      .Number("chnl", channel);
}

bool InDescriptor(const SheetWritten& sheet, const DescriptorChoice& choice) {
  return choice.astral || sheet.last <= 0xFFFF;
}

}  // namespace

std::string TextValue(const std::string& text) {
  std::string kept;
  for (const char c : text) {
    if (c == '"') kept += '\'';
    else if (IsControl(static_cast<unsigned char>(c))) kept += ' ';
    else if (c != '=') kept += c;
  }
  return kept;
}

std::string XmlValue(const std::string& text) {
  std::string kept;
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8Length(text, i);
    if (length == 0) {
      kept += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const char c = text[i];
    if (length > 1) kept.append(text, i, length);
    else if (c == '&') kept += "&amp;";
    else if (c == '<') kept += "&lt;";
    else if (c == '>') kept += "&gt;";
    else if (c == '"') kept += "&quot;";
    else if (c == '\'') kept += "&apos;";
    else kept += IsControl(static_cast<unsigned char>(c)) ? ' ' : c;
    i += length;
  }
  return kept;
}

std::string PagePrefix(const std::string& fntPath, const std::string& targetDir) {
  namespace fs = std::filesystem;
  const std::string failure = "Cannot name the sheets in " + Quoted(fntPath) + ": ";
  std::error_code error;
  const fs::path from = fs::canonical(DirectoryOf(fntPath), error);
  const fs::path to = error ? fs::path() : fs::canonical(targetDir, error);
  if (error) throw FatalError(failure + error.message());
  const fs::path relative = to.lexically_relative(from);
  const std::string path = relative.generic_string();
  // Loaders open pages below the descriptor only, and take a value that begins
  // as a number does for a number.
  if (path.empty() || path == "." || *relative.begin() == "..")
    throw FatalError(failure + "the target directory " + Quoted(targetDir) +
                     " must be a folder inside the descriptor's folder");
  const unsigned char lead = static_cast<unsigned char>(path[0]);
  if (std::isdigit(lead) || lead == '+' || lead == '-' || lead == '.' || std::isspace(lead) ||
      path.compare(0, 8, "Infinity") == 0)
    throw FatalError(failure + "the path " + Quoted(path) + " begins as a number does, which loaders misread");
  if (path != TextValue(path))
    throw FatalError(failure + "the path " + Quoted(path) + " holds a quote, an \"=\" or a control character");
  return path + "/";
}

std::vector<std::string> BmfontDescriptor(const BakeResult& result, const FormatChoice& format,
                                          const DescriptorChoice& choice, const std::string& pagePrefix,
                                          const ParallelFor& parallel) {
  const CellMetrics& m = result.metrics;
  const FaceFacts& face = result.face;
  const DescriptorForm form = choice.form;
  const bool xml = form == DescriptorForm::kXml;
  const auto safe = [xml](const std::string& text) { return xml ? XmlValue(text) : TextValue(text); };
  std::vector<const SheetWritten*> pages;
  int32_t scaleW = 0, scaleH = 0;
  for (const SheetWritten& sheet : result.sheets) {
    if (!InDescriptor(sheet, choice)) continue;
    pages.push_back(&sheet);
    scaleW = std::max(scaleW, sheet.width);
    scaleH = std::max(scaleH, sheet.height);
  }
  const Placement placed{m.penX, m.penY, face.ascender.pixels};
  // Glyphs in the alpha channel under white, or grey levels that load as
  // opaque; RGBA pages hold glyphs in every channel, but white ones over
  // straight alpha have colour channels of one.
  const bool alpha = format.format == SheetFormat::kPng && (format.alpha || format.color);
  // Any font of the list may draw a colour glyph into the pages.
  const bool anyColour = face.color || std::any_of(result.fallbacks.begin(), result.fallbacks.end(),
                                                   [](const FallbackFacts& fallback) { return fallback.face.color; });
  const bool colourGlyphs = format.color && (anyColour || format.premultiplied);
  const int32_t glyphChannels = colourGlyphs ? 15 : alpha ? 8 : 7;
  const int32_t alphaChannel = alpha ? 0 : 4, colourChannels = colourGlyphs ? 0 : alpha ? 4 : 0;
  // A colour strike's first glyph may be a 1-bit one; in colour it is drawn smooth.
  const bool smooth = (!face.monochrome || colourGlyphs) && result.render.mode != RenderMode::kMono;
  const bool bold = face.style.find("Bold") != std::string::npos;
  const bool italic = face.style.find("Italic") != std::string::npos || face.style.find("Oblique") != std::string::npos;

  std::string head = xml ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<font>\n" : "";
  Tag(head, form, "info")
      .Quoted("face", safe(face.family))
      .Number("size", face.strikeScaledTo != 0 ? face.strikeScaledTo : face.strike >= 0 ? face.strikeHeight : face.pixelSize)
      .Number("bold", bold)
      .Number("italic", italic)
      .Quoted("charset", "")
      .Number("unicode", 1)
      .Number("stretchH", 100)
      .Number("smooth", smooth)
      .Number("aa", smooth)
      .List("padding", "0,0,0,0")
      .List("spacing", "0,0")
      .Number("outline", 0);
  Tag(head, form, "common")
      .Number("lineHeight", face.lineHeight.pixels)
      .Number("base", placed.base)
      .Number("scaleW", scaleW)
      .Number("scaleH", scaleH)
      .Number("pages", static_cast<int64_t>(pages.size()))
      .Number("packed", 0)
      .Number("alphaChnl", alphaChannel)
      .Number("redChnl", colourChannels)
      .Number("greenChnl", colourChannels)
      .Number("blueChnl", colourChannels);
  // As the readers of distance-field fonts (pixi.js among them) take it: the
  // range is the field's whole span, the spread on either side of the outline.
  // The type is quoted as every string is, since text parsers read a bare value as a number.
  if (result.render.mode == RenderMode::kSdf)
    Tag(head, form, "distanceField").Quoted("fieldType", "sdf").Number("distanceRange", 2 * int64_t{result.render.spread});
  if (xml) head += "  <pages>\n";
  for (size_t page = 0; page < pages.size(); ++page)
    Tag(head, form, "page", "    ")
        .Number("id", static_cast<int64_t>(page))
        .Quoted("file", safe(pagePrefix + pages[page]->fileName));
  if (xml) head += "  </pages>\n";

  std::map<int32_t, uint8_t> charIds;  // and the font that drew each
  for (const SheetWritten* sheet : pages)
    for (size_t k = 0; k < sheet->records.size(); ++k)
      if (sheet->records[k].state == CellRecord::State::kGlyph)
        charIds.emplace(sheet->first + static_cast<int32_t>(k), sheet->records[k].font);
  if (xml)
    head += "  <chars count=\"" + std::to_string(charIds.size()) + "\">\n";
  else
    head += "chars count=" + std::to_string(charIds.size()) + "\n";
  std::vector<std::string> parts{std::move(head)};
  for (size_t page = 0; page < pages.size(); ++page) {
    const SheetWritten& sheet = *pages[page];
    // Tens of thousands of chars for the largest blocks, made in pieces at the same time.
    parts.push_back(ParallelText(parallel, sheet.records.size(), 4096, "", [&](size_t begin, size_t end, std::string& lines) {
      for (size_t k = begin; k < end; ++k)
        if (sheet.records[k].state == CellRecord::State::kGlyph)
          AppendChar(lines, form, sheet, k, m, placed, static_cast<int64_t>(page), glyphChannels);
    }));
  }

  // Only pairs of chars the descriptor has, both drawn by the font whose pair it is: a loader may look up both.
  std::vector<KerningPair> kerning;
  const auto drawnBy = [&](int32_t id, size_t font) {
    const auto found = charIds.find(id);
    return found != charIds.end() && found->second == font;
  };
  for (size_t font = 0; font <= result.fallbacks.size(); ++font)
    for (const KerningPair& pair : font == 0 ? result.kerning : result.fallbacks[font - 1].kerning)
      if (drawnBy(pair.first, font) && drawnBy(pair.second, font)) kerning.push_back(pair);
  std::stable_sort(kerning.begin(), kerning.end(), [](const KerningPair& a, const KerningPair& b) {
    return std::pair(a.first, a.second) < std::pair(b.first, b.second);
  });
  std::string tail = xml ? "  </chars>\n" : "";
  if (!kerning.empty()) {
    if (xml)
      tail += "  <kernings count=\"" + std::to_string(kerning.size()) + "\">\n";
    else
      tail += "kernings count=" + std::to_string(kerning.size()) + "\n";
    for (const KerningPair& pair : kerning)
      Tag(tail, form, "kerning", "    ")
          .Number("first", pair.first)
          .Number("second", pair.second)
          .Number("amount", pair.amount);
    if (xml) tail += "  </kernings>\n";
  }
  if (xml) tail += "</font>\n";
  parts.push_back(std::move(tail));
  return parts;
}

}  // namespace glyphbake

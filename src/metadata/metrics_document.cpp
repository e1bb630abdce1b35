/*
 * Writes the run as one JSON document, partly as JSON values and partly as text spliced between
 * them. MetricsOfSheet turns a sheet into the text of one object, with its per-cell arrays made in
 * parallel. MetricsDocument takes those texts in the order they are to appear and sets them
 * between a head and a tail. No part it returns need be valid JSON alone; only all of them,
 * written in order, make the document.
 */
#include "metrics_document.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>

#include "parallel_text.h"
#include "unicode_blocks.h"

namespace glyphbake {

namespace {

using Json = nlohmann::ordered_json;

Json Value(const SizeValue& value) { return {{"pixels", value.pixels}, {"f26dot6", value.f26dot6}}; }

Json FontPart(const std::string& path, const FaceFacts& face) {
  // A member that does not apply is null rather than absent, so readers find the same keys for
  // every font. The ordered JSON type keeps insertion order, so "coordinates" and "strike" hold
  // their places here and are filled in below.
  Json font = {{"path", path},
               {"family", face.family.empty() ? Json() : Json(face.family)},
               {"style", face.style.empty() ? Json() : Json(face.style)},
               {"faceIndex", face.faceIndex},
               {"namedInstance", face.namedInstance != 0 ? Json(face.namedInstance) : Json()},
               {"coordinates", Json()},
               {"unitsPerEM", face.unitsPerEM},
               {"scalable", face.scalable},
               {"pixelSize", face.strike < 0 ? Json(face.pixelSize) : Json()},
               {"strike", Json()}};
  if (!face.coordinates.empty()) {
    font["coordinates"] = Json::object();
    // The values are 16.16 fixed point: 45875200 / 65536 gives 700.
    for (const auto& [tag, value] : face.coordinates) font["coordinates"][tag] = static_cast<double>(value) / 65536.0;
  }
  // A negative strike means that none is in use. Then "pixelSize" carries the size; otherwise it
  // is null and the size is found here.
  if (face.strike >= 0)
    font["strike"] = {{"index", face.strike},
                      {"height", face.strikeHeight},
                      {"width", face.strikeWidth},
                      {"scaledTo", face.strikeScaledTo != 0 ? Json(face.strikeScaledTo) : Json()}};
  return font;
}

// What a pixel of the sheets holds, and what their alpha is.
Json PixelsPart(const FormatChoice& format) {
  // Colour is tested first, so format.alpha has no effect on what is said of colour sheets.
  if (format.color) return {{"kind", "rgba"}, {"alpha", format.premultiplied ? "premultiplied" : "straight"}};
  return {{"kind", "grey"}, {"alpha", format.alpha ? Json("coverage") : Json()}};
}

Json RunPart(const BakeResult& result, const CellMetrics& m) {
  Json run = {{"desiredHeight", result.desiredHeight},
              {"pixels", PixelsPart(result.format)},
              {"cellWidth", m.cellWidth},
              {"cellHeight", m.cellHeight},
              {"originX", m.originX},
              {"originY", m.originY},
              {"penX", m.penX},
              {"penY", m.penY},
              {"subpixelDelta", {{"x", m.subpixelDelta.x}, {"y", m.subpixelDelta.y}}}};
  // Only where it differs from the default, so that a run without the options writes what it always did.
  const RenderSettings& render = result.render;
  if (!render.IsDefault())
    run["render"] = {{"hinting", HintingName(render.hinting)},
                     {"mode", RenderModeName(render.mode)},
                     {"sdfSpread", render.mode == RenderMode::kSdf ? Json(render.spread) : Json()},
                     {"margin", render.Margin()}};
  return run;
}

Json MetricsPart(const FaceFacts& face) {
  return {{"ascender", Value(face.ascender)},
          {"descender", Value(face.descender)},
          {"lineHeight", Value(face.lineHeight)},
          {"maxAdvance", Value(face.maxAdvance)},
          {"underlinePosition", Value(face.underlinePosition)},
          {"underlineThickness", Value(face.underlineThickness)}};
}

const char* StateName(CellRecord::State state) {
  // There is no default label, so compilers can warn when a new state is not handled here.
  switch (state) {
    case CellRecord::State::kGlyph:
      return "glyph";
    case CellRecord::State::kFailed:
      return "failed";
    case CellRecord::State::kPlaceholder:
      break;
  }
  return "placeholder";
}

// Writes without line breaks and leaves non-ASCII text as UTF-8. Names and paths may hold bytes
// that are not UTF-8; the replace handler turns them into U+FFFD, where the library's default
// would throw.
std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The object's text without its closing brace, for more members to follow.
std::string Opened(const Json& object) {
  // The object must have at least one member, because callers append text that starts with a
  // comma. For example, {"a":1} becomes {"a":1 and ,"b":2} can follow.
  std::string text = Dump(object);
  text.pop_back();
  return text;
}

std::string Joined(const std::vector<std::string>& parts) {
  size_t size = 0;
  for (const std::string& part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (const std::string& part : parts) text += part;
  return text;
}

// An array of one value per cell of the sheet, made in pieces on many threads.
template <typename Value>
std::string CellArray(const ParallelFor& parallel, const SheetWritten& sheet, const Value& value) {
  // Element k of the array belongs to cell k, so value must return something for every cell, null
  // included. It is called from several threads and must not change shared state.
  std::string array = "[";
  array += ParallelText(parallel, sheet.records.size(), 2048, ",", [&](size_t begin, size_t end, std::string& text) {
    Json values = Json::array();
    for (size_t k = begin; k < end; ++k) values.push_back(value(sheet.records[k]));
    text = Dump(values);
    // The piece [5,null] becomes 5,null so that the pieces, joined by commas, form one array.
    text = text.substr(1, text.size() - 2);  // without its brackets
  });
  array += "]";
  return array;
}

// The code points of the sheet without a glyph, as ranges.
Json Missing(const SheetWritten& sheet) {
  Json missing = Json::array();
  for (size_t k = 0; k < sheet.records.size(); ++k) {
    // Failed cells count as missing too, so their code points appear both here and in the "failed"
    // list.
    if (sheet.records[k].state == CellRecord::State::kGlyph) continue;
    const int64_t codePoint = sheet.first + static_cast<int64_t>(k);
    // Extends the last range if this code point follows it directly, else starts a new one. Both
    // ends are inclusive: with 33, 34 and 36 missing, the result is [[33,34],[36,36]].
    if (!missing.empty() && missing.back()[1].get<int64_t>() == codePoint - 1)
      missing.back()[1] = codePoint;
    else
      missing.push_back({codePoint, codePoint});
  }
  return missing;
}

// The code points of the sheet whose glyphs failed to load, with FreeType's errors.
Json Failed(const SheetWritten& sheet) {
  // Starts as an array so that a sheet without failures gives [] and not null.
  Json failed = Json::array();
  for (size_t k = 0; k < sheet.records.size(); ++k)
    if (sheet.records[k].state == CellRecord::State::kFailed)
      failed.push_back({{"codePoint", sheet.first + static_cast<int64_t>(k)},
                        {"error", sheet.records[k].loadError},
                        {"message", sheet.LoadErrorText(sheet.records[k].loadError)}});
  return failed;
}

}  // namespace

// The parameter fonts counts the main font as well as the fallbacks. At 1, both "fontGlyphs" and
// the cells' "font" array are left out.
std::string MetricsOfSheet(const SheetWritten& sheet, const ParallelFor& parallel, size_t fonts) {
  Json described = {{"file", sheet.fileName},
                          {"block", sheet.entry->name},
                          {"first", sheet.first},
                          {"last", sheet.last},
                          {"columns", sheet.grid.columns},
                          {"rows", sheet.grid.rows},
                          {"width", sheet.width},
                          {"height", sheet.height},
                          {"counts",
                           {{"glyphs", sheet.cells.glyphs},
                            {"placeholders", sheet.cells.placeholders},
                            {"failed", sheet.cells.failed},
                            {"empty", sheet.cells.empty}}},
                          {"missing", Missing(sheet)},
                          {"failed", Failed(sheet)}};
  using State = CellRecord::State;
  if (fonts > 1) {
    // The glyphs each font drew.
    std::vector<int64_t> glyphs(fonts, 0);
    for (const CellRecord& cell : sheet.records)
      if (cell.state == State::kGlyph && cell.font < fonts) ++glyphs[cell.font];
    described["fontGlyphs"] = glyphs;
  }
  const auto glyph = [](const CellRecord& cell) { return cell.state == State::kGlyph; };
  // The arrays are made at the same time, each of them in pieces.
  std::string state, advance, advancePixels, ink, clipped, font;
  // Each task writes a string of its own, so they need no lock. The tasks call parallel again
  // through CellArray, so it must allow calls from within its own work.
  const std::vector<std::function<void()>> arrays{
      [&] { state = CellArray(parallel, sheet, [](const CellRecord& cell) { return Json(StateName(cell.state)); }); },
      [&] {
        // The advance is in 26.6 units, where 640 is 10 pixels. Cells without a glyph give null,
        // which sets them apart from glyphs whose advance is zero.
        advance = CellArray(parallel, sheet,
                            [&](const CellRecord& cell) { return glyph(cell) ? Json(cell.advance) : Json(); });
      },
      [&] {
        advancePixels = CellArray(parallel, sheet, [&](const CellRecord& cell) {
          return glyph(cell) ? Json(At26Dot6(cell.advance).pixels) : Json();
        });
      },
      [&] {
        ink = CellArray(parallel, sheet, [&](const CellRecord& cell) {
          // A glyph without ink, such as a space, gives null just as a cell without a glyph does;
          // the "state" array tells them apart.
          if (!glyph(cell) || cell.inkWidth == 0) return Json();
          return Json{cell.inkLeft, cell.inkTop, cell.inkWidth, cell.inkHeight};
        });
      },
      [&] { clipped = CellArray(parallel, sheet, [](const CellRecord& cell) { return Json(cell.clipped); }); },
      [&] {
        // This text brings its own comma and key, so with a single font it stays empty and the
        // join below remains valid JSON.
        if (fonts > 1)
          font = ",\"font\":" + CellArray(parallel, sheet, [](const CellRecord& cell) {
                   // A failed cell keeps its font number here, though "fontGlyphs" does not count
                   // it.
                   return cell.state == State::kPlaceholder ? Json() : Json(cell.font);
                 });
      }};
  // All the strings must be complete when this returns, since the next statement joins them.
  parallel(arrays.size(), [&](size_t i) { arrays[i](); });
  // The final two braces close "cells" and then the sheet's object, which Opened left open.
  return Joined({Opened(described), ",\"cells\":{\"state\":", state, ",\"advance\":", advance, ",\"advancePixels\":",
                 advancePixels, ",\"ink\":", ink, ",\"clipped\":", clipped, font, "}}"});
}

namespace {

// Whether a sheet written shows the code point's glyph.
bool HasGlyph(const BakeResult& result, int32_t codePoint) {
  // The first sheet whose range holds the code point decides. The size check covers a sheet with
  // fewer records than its range.
  for (const SheetWritten& sheet : result.sheets)
    if (codePoint >= sheet.first && codePoint <= sheet.last)
      return static_cast<size_t>(codePoint - sheet.first) < sheet.records.size() &&
             sheet.records[static_cast<size_t>(codePoint - sheet.first)].state == CellRecord::State::kGlyph;
  return false;
}

// The pairs between code points whose cells show their glyph, as
// [first, second, pixels, 26.6].
std::string KerningPart(const BakeResult& result) {
  std::map<int32_t, bool> shown;
  const auto glyph = [&](int32_t codePoint) {
    // A code point may occur in many pairs and HasGlyph searches the sheets one by one, so each
    // answer is kept. The false put in first is only a placeholder, replaced on the next line when
    // the entry is new.
    const auto [known, added] = shown.try_emplace(codePoint, false);
    if (added) known->second = HasGlyph(result, codePoint);
    return known->second;
  };
  std::string pairs;
  for (const KerningPair& pair : result.kerning) {
    if (!glyph(pair.first) || !glyph(pair.second)) continue;
    // A pair of code points 65 and 86 moved by -2 pixels becomes [65,86,-2,-128].
    pairs += (pairs.empty() ? "[" : ",[") + std::to_string(pair.first) + "," + std::to_string(pair.second) + "," +
             std::to_string(pair.amount) + "," + std::to_string(pair.f26dot6) + "]";
  }
  // The source name is put between the quotes unescaped, so it must not contain characters that
  // JSON escapes.
  return ",\"kerning\":{\"source\":\"" + std::string(KerningSourceName(result.kerningSource)) + "\",\"pairs\":[" +
         pairs + "]}";
}

}  // namespace

// The sheet texts are inserted without being parsed, so each must be one complete JSON object, as
// MetricsOfSheet returns. They are moved from, not copied.
std::vector<std::string> MetricsDocument(const BakeResult& result,
                                         std::vector<std::string> sheets) {
  Json refused = Json::array();
  for (const SheetRefused& sheet : result.refused)
    refused.push_back({{"block", sheet.entry->name},
                       {"first", sheet.first},
                       {"last", sheet.last},
                       {"reason", sheet.reason}});
  const Json described = {{"format", "glyphbake metrics"},
                          {"formatVersion", kMetricsFormatVersion},
                          {"tool", {{"name", "glyphbake"}, {"version", GLYPHBAKE_VERSION}, {"unicodeVersion", std::string(kUnicodeVersion)}}},
                          {"font", FontPart(result.fontPath, result.face)},
                          {"run", RunPart(result, result.metrics)},
                          {"metrics", MetricsPart(result.face)}};
  std::string opened = Opened(described);
  if (!result.fallbacks.empty()) {
    // Font i of the cells' "font" is fallback i.
    Json fallbacks = Json::array();
    for (const FallbackFacts& fallback : result.fallbacks) {
      Json font = FontPart(fallback.path, fallback.face);
      // The scale is written as [numerator, denominator] only when it shrinks the font: 3 and 4
      // give [3,4], while 1 and 1 give null.
      font["scale"] = fallback.scaleNum < fallback.scaleDen ? Json{fallback.scaleNum, fallback.scaleDen} : Json();
      font["metrics"] = MetricsPart(fallback.face);
      fallbacks.push_back(std::move(font));
    }
    opened += ",\"fallbacks\":" + Dump(fallbacks);
  }
  // Leaves both the document's object and the "sheets" array open; the last part closes them.
  // Without sheets the array comes out as [].
  std::vector<std::string> parts{opened + ",\"sheets\":["};
  for (size_t i = 0; i < sheets.size(); ++i) {
    // The comma is a part of its own, so the large sheet texts need not be rebuilt to hold it.
    if (i > 0) parts.emplace_back(",");
    parts.push_back(std::move(sheets[i]));
  }
  parts.push_back("],\"refused\":" + Dump(refused) + KerningPart(result) + "}\n");
  return parts;
}

}  // namespace glyphbake

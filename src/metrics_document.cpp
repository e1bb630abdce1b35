/*
 * Builds the metrics document as text: small parts go through JSON objects, while the long
 * per-cell arrays are serialized in pieces and spliced in by hand. Opened leaves an object without
 * its closing brace, and the code that called it appends the remaining members and the braces.
 * SheetPart does so for one sheet, MetricsDocument for the whole. The per-cell arrays of a sheet
 * all have one entry per record, in record order, so a single index reads across them. Keys come
 * out in the order written here, since the JSON type is the ordered one.
 */
#include "metrics_document.h"

#include <nlohmann/json.hpp>

#include "parallel_text.h"

namespace glyphbake {

namespace {

using Json = nlohmann::ordered_json;

Json Value(const SizeValue& value) { return {{"pixels", value.pixels}, {"f26dot6", value.f26dot6}}; }

// Describes the face with the same keys for either kind: a negative strike index gives a pixelSize
// and a null strike, any other a null pixelSize and a strike object. An empty family or style name
// becomes null, not an empty string.
Json FontPart(const BakeRequest& request, const FaceFacts& face) {
  Json font = {{"path", request.fontPath},
               {"family", face.family.empty() ? Json() : Json(face.family)},
               {"style", face.style.empty() ? Json() : Json(face.style)},
               {"faceIndex", face.faceIndex},
               {"unitsPerEM", face.unitsPerEM},
               {"scalable", face.scalable},
               {"pixelSize", face.strike < 0 ? Json(face.pixelSize) : Json()},
               {"strike", Json()}};
  // Replaces the null set above, so the key keeps its place and is present in both cases.
  if (face.strike >= 0)
    font["strike"] = {{"index", face.strike}, {"height", face.strikeHeight}, {"width", face.strikeWidth}};
  return font;
}

Json RunPart(const BakeRequest& request, const CellMetrics& m) {
  return {{"desiredHeight", request.desiredHeight},
          {"cellWidth", m.cellWidth},
          {"cellHeight", m.cellHeight},
          {"originX", m.originX},
          {"originY", m.originY},
          {"penX", m.penX},
          {"penY", m.penY},
          {"subpixelDelta", {{"x", m.subpixelDelta.x}, {"y", m.subpixelDelta.y}}}};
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

// Indent -1 gives compact text on one line. Paths and font names need not be valid UTF-8, on which
// dump would throw by default; the replace handler puts U+FFFD in place of the bad bytes instead.
std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The object's text without its closing brace, for more members to follow.
std::string Opened(const Json& object) {
  // The object must have at least one member, because the callers go on with a comma.
  std::string text = Dump(object);
  text.pop_back();
  return text;
}

// An array of one value per cell of the sheet, made in pieces on many threads.
template <typename Value>
std::string CellArray(const SheetWritten& sheet, const Value& value) {
  // With 10000 records the pieces cover 0 to 4095, 4096 to 8191 and 8192 to 9999. A sheet without
  // records has no pieces and gives "[]".
  std::string array = "[";
  array += ParallelText(sheet.records.size(), 4096, ",", [&](size_t begin, size_t end, std::string& text) {
    Json values = Json::array();
    for (size_t k = begin; k < end; ++k) values.push_back(value(sheet.records[k]));
    text = Dump(values);
    // The pieces are joined by commas into one array, so each gives up its own brackets. No piece
    // is empty, which would leave two commas side by side.
    text = text.substr(1, text.size() - 2);  // without its brackets
  });
  array += "]";
  return array;
}

// The code points of the sheet without a glyph, as ranges.
Json Missing(const SheetWritten& sheet) {
  // Every state but kGlyph counts, so a failed code point is listed here and in Failed as well.
  // Ranges are inclusive pairs: with first 256 and no glyph at k = 2, 3 and 5 the result is
  // [[258,259],[261,261]].
  Json missing = Json::array();
  for (size_t k = 0; k < sheet.records.size(); ++k) {
    if (sheet.records[k].state == CellRecord::State::kGlyph) continue;
    const int64_t codePoint = sheet.entry->first + static_cast<int64_t>(k);
    // Records are walked in ascending order, so just the last range can grow; a code point that
    // does not directly follow its end opens a new one.
    if (!missing.empty() && missing.back()[1].get<int64_t>() == codePoint - 1)
      missing.back()[1] = codePoint;
    else
      missing.push_back({codePoint, codePoint});
  }
  return missing;
}

// The code points of the sheet whose glyphs failed to load, with FreeType's errors.
Json Failed(const SheetWritten& sheet) {
  Json failed = Json::array();
  for (size_t k = 0; k < sheet.records.size(); ++k)
    if (sheet.records[k].state == CellRecord::State::kFailed)
      failed.push_back({{"codePoint", sheet.entry->first + static_cast<int64_t>(k)}, {"error", sheet.records[k].loadError}});
  return failed;
}

// The described members come first and the cells object is appended as text, one array per
// property instead of one object per cell.
std::string SheetPart(const SheetWritten& sheet) {
  const Json described = {{"file", sheet.fileName},
                          {"block", sheet.entry->name},
                          {"first", sheet.entry->first},
                          {"last", sheet.entry->last},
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
  // Advances and ink are given for loaded glyphs alone; the other cells hold null, which keeps
  // their place in the array.
  const auto glyph = [](const CellRecord& cell) { return cell.state == State::kGlyph; };
  return Opened(described) + ",\"cells\":{\"state\":" +
         CellArray(sheet, [](const CellRecord& cell) { return Json(StateName(cell.state)); }) + ",\"advance\":" +
         CellArray(sheet, [&](const CellRecord& cell) { return glyph(cell) ? Json(cell.advance) : Json(); }) +
         ",\"advancePixels\":" +
         CellArray(sheet,
                   [&](const CellRecord& cell) { return glyph(cell) ? Json(At26Dot6(cell.advance).pixels) : Json(); }) +
         ",\"ink\":" +
         CellArray(sheet,
                   [&](const CellRecord& cell) {
                     // A glyph that draws nothing, such as a space, has null ink but still an
                     // advance; the state array tells it from a cell without a glyph.
                     if (!glyph(cell) || cell.inkWidth == 0) return Json();
                     return Json{cell.inkLeft, cell.inkTop, cell.inkWidth, cell.inkHeight};
                   }) +
         ",\"clipped\":" + CellArray(sheet, [](const CellRecord& cell) { return Json(cell.clipped); }) + "}}";
}

}  // namespace

// Refused sheets have no cells and are listed apart, with the block, its range and the reason.
std::string MetricsDocument(const BakeRequest& request, const BakeResult& result) {
  Json refused = Json::array();
  for (const SheetRefused& sheet : result.refused)
    refused.push_back({{"block", sheet.entry->name},
                       {"first", sheet.entry->first},
                       {"last", sheet.entry->last},
                       {"reason", sheet.reason}});
  const Json described = {{"format", "glyphbake metrics"},
                          {"formatVersion", kMetricsFormatVersion},
                          {"tool", {{"name", "glyphbake"}, {"version", GLYPHBAKE_VERSION}}},
                          {"font", FontPart(request, result.face)},
                          {"run", RunPart(request, result.metrics)},
                          {"metrics", MetricsPart(result.face)}};
  // The sheets, the bulk of the document, are made at the same time.
  const std::string sheets = ParallelText(result.sheets.size(), 1, ",", [&](size_t begin, size_t, std::string& text) {
    // With a piece size of 1 each piece is exactly one sheet, so begin is its index and the end is
    // not needed.
    text = SheetPart(result.sheets[begin]);
  });
  // The sheets are already serialized and go in as they are, not parsed again; the last brace
  // closes the object that Opened left open.
  return Opened(described) + ",\"sheets\":[" + sheets + "],\"refused\":" + Dump(refused) + "}\n";
}

}  // namespace glyphbake

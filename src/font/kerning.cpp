/*
 * Finds which pairs of code points are kerned by a rounded pixel or more. Both sources go the same
 * way: collect the glyphs the font's kerning data names, narrow the blocks' code points to those,
 * measure the pairs left and pass each amount through Keep. For GPOS, one ShapingFont is built
 * from the sized face and then shared by the threads, while each first glyph gets its own Shaper
 * and row of results. The face has to be sized beforehand and to outlive the ShapingFont.
 */
#include "kerning.h"

#include <hb-ot.h>
#include <hb.h>

#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <algorithm>
#include <climits>
#include <memory>
#include <string_view>

namespace glyphbake {

namespace {

struct BlobDeleter {
  void operator()(hb_blob_t* blob) const { hb_blob_destroy(blob); }
};
struct FaceDeleter {
  void operator()(hb_face_t* face) const { hb_face_destroy(face); }
};
struct FontDeleter {
  void operator()(hb_font_t* font) const { hb_font_destroy(font); }
};
struct BufferDeleter {
  void operator()(hb_buffer_t* buffer) const { hb_buffer_destroy(buffer); }
};
struct SetDeleter {
  void operator()(hb_set_t* set) const { hb_set_destroy(set); }
};
using Set = std::unique_ptr<hb_set_t, SetDeleter>;
struct PlanDeleter {
  void operator()(hb_shape_plan_t* plan) const { hb_shape_plan_destroy(plan); }
};
using Plan = std::unique_ptr<hb_shape_plan_t, PlanDeleter>;

// A code point of the blocks and the glyph its cell shows.
struct Paired {
  int32_t codePoint;
  hb_codepoint_t glyph;
};

// Glyph 0 means that the face has none for the code point, which is left out. A null `covered`
// keeps every other glyph, an empty set keeps none. The order of the blocks becomes the order of
// the pairs.
std::vector<Paired> GlyphsOf(FT_Face face, const CharsetEntry* blocks, const hb_set_t* covered) {
  std::vector<Paired> glyphs;
  for (const CharsetEntry* block = blocks; block->name != nullptr; ++block)
    for (int32_t c = block->first; c <= block->last; ++c)
      if (const FT_UInt glyph = FT_Get_Char_Index(face, static_cast<FT_ULong>(c)))
        if (covered == nullptr || hb_set_has(covered, glyph)) glyphs.push_back({c, glyph});
  return glyphs;
}

// The glyphs that the lookups of GPOS's kerning feature read or move, under
// any script and language; none when the face has no such lookups.
Set KerningGlyphs(hb_face_t* face) {
  Set glyphs{hb_set_create()};
  const hb_tag_t features[] = {HB_TAG('k', 'e', 'r', 'n'), HB_TAG_NONE};
  const Set lookups{hb_set_create()};
  hb_ot_layout_collect_lookups(face, HB_OT_TAG_GPOS, nullptr, nullptr, features, lookups.get());
  for (hb_codepoint_t lookup = HB_SET_VALUE_INVALID; hb_set_next(lookups.get(), &lookup);) {
    const Set before{hb_set_create()}, input{hb_set_create()}, after{hb_set_create()}, output{hb_set_create()};
    hb_ot_layout_lookup_collect_glyphs(face, HB_OT_TAG_GPOS, lookup, before.get(), input.get(), after.get(),
                                       output.get());
    for (const hb_set_t* part : {before.get(), input.get(), after.get(), output.get()}) hb_set_union(glyphs.get(), part);
  }
  return glyphs;
}

std::vector<hb_feature_t> KerningFeatures() {
  std::vector<hb_feature_t> features;
  const std::string_view list = kKerningFeatures;
  for (size_t begin = 0; begin < list.size();) {
    // After the last comma find gives npos, which min turns into the end of the list. In
    // "kern,-rvrn" the pieces start at 0 and 5, and the minus sign parses as the value 0: off.
    const size_t end = std::min(list.find(',', begin), list.size());
    hb_feature_t feature{};
    if (hb_feature_from_string(list.data() + begin, static_cast<int>(end - begin), &feature)) features.push_back(feature);
    begin = end + 1;
  }
  return features;
}

// HarfBuzz's font of the sized face: its bytes, face index, design
// coordinates and pixels per em, at 26.6 units.
class ShapingFont {
 public:
  explicit ShapingFont(const SizedFace& sized) {
    // The bytes read may number 4294967296, one more than an unsigned length holds; a plain cast
    // would make that 0.
    const unsigned size = sized.size > UINT_MAX ? UINT_MAX : static_cast<unsigned>(sized.size);
    // Nothing is handed over: HarfBuzz reads the sized face's own bytes, which have to outlive
    // this object.
    blob_.reset(hb_blob_create(reinterpret_cast<const char*>(sized.data), size, HB_MEMORY_MODE_READONLY, nullptr,
                               nullptr));
    face_.reset(hb_face_create(blob_.get(), static_cast<unsigned>(sized.choice.face)));
    font_.reset(hb_font_create(face_.get()));
    const FT_Size_Metrics& metrics = sized.face->size->metrics;
    // With 64 units to the pixel, positions come out in 26.6. At 20 pixels per em the scale is
    // 1280, so a kern of -50 in a font of 1000 units per em is -64, one pixel closer.
    hb_font_set_scale(font_.get(), metrics.x_ppem * 64, metrics.y_ppem * 64);
    hb_font_set_ppem(font_.get(), metrics.x_ppem, metrics.y_ppem);
    std::vector<hb_variation_t> variations;
    for (const auto& [tag, value] : sized.coordinates)
      variations.push_back({hb_tag_from_string(tag.data(), static_cast<int>(tag.size())),
                            static_cast<float>(static_cast<double>(value) / 65536.0)});
    if (!variations.empty())
      hb_font_set_variations(font_.get(), variations.data(), static_cast<unsigned>(variations.size()));
    hb_font_make_immutable(font_.get());
  }
  hb_face_t* Face() const { return face_.get(); }

  // A thread's buffer and the plans it has shaped with, by script: taken
  // from the face's cache once, not at every pair, whose counting of
  // references the threads would share.
  struct Shaper {
    std::unique_ptr<hb_buffer_t, BufferDeleter> buffer{hb_buffer_create()};
    std::vector<std::pair<hb_script_t, Plan>> plans;
  };

  // The pen's move of the text's first glyph and the offsets of its glyphs,
  // shaped left to right with the kerning features; false when it is not
  // shaped into the glyphs given.
  bool Shape(Shaper& shaper, const Paired* text, unsigned length, hb_position_t& advance,
             hb_position_t& offsets) const {
    hb_buffer_t* buffer = shaper.buffer.get();
    hb_buffer_clear_contents(buffer);
    for (unsigned i = 0; i < length; ++i) hb_buffer_add(buffer, static_cast<hb_codepoint_t>(text[i].codePoint), i);
    hb_buffer_set_content_type(buffer, HB_BUFFER_CONTENT_TYPE_UNICODE);
    hb_buffer_set_direction(buffer, HB_DIRECTION_LTR);
    // The direction is already set, so the guess leaves it alone. The script comes from the first
    // character that has one of its own: a full stop before A is shaped as Latin.
    hb_buffer_guess_segment_properties(buffer);
    // No language: the default of each script's lookups, whatever the locale.
    hb_segment_properties_t properties;
    hb_buffer_get_segment_properties(buffer, &properties);
    properties.language = HB_LANGUAGE_INVALID;
    hb_buffer_set_segment_properties(buffer, &properties);
    hb_shape_plan_execute(PlanFor(shaper, properties), font_.get(), buffer, features_.data(),
                          static_cast<unsigned>(features_.size()));
    unsigned shaped = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &shaped);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &shaped);
    if (shaped != length) return false;
    for (unsigned i = 0; i < length; ++i)
      if (infos[i].codepoint != text[i].glyph) return false;
    advance = positions[0].x_advance;
    offsets = positions[length - 1].x_offset - positions[0].x_offset;
    return true;
  }

 private:
  // What hb_shape would take from the face's cache of plans.
  hb_shape_plan_t* PlanFor(Shaper& shaper, const hb_segment_properties_t& properties) const {
    // The script is enough of a key because direction, language, features and coordinates are the
    // same for every text of this font. A Shaper must therefore stay with one ShapingFont.
    for (const auto& [script, plan] : shaper.plans)
      if (script == properties.script) return plan.get();
    unsigned count = 0;
    const int* coordinates = hb_font_get_var_coords_normalized(font_.get(), &count);
    // The Plan owns the reference this call returns. When the vector grows only the Plan moves, so
    // pointers handed out earlier stay valid.
    shaper.plans.emplace_back(properties.script,
                              Plan{hb_shape_plan_create_cached2(face_.get(), &properties, features_.data(),
                                                                static_cast<unsigned>(features_.size()), coordinates,
                                                                count, nullptr)});
    return shaper.plans.back().second.get();
  }

  std::unique_ptr<hb_blob_t, BlobDeleter> blob_;
  std::unique_ptr<hb_face_t, FaceDeleter> face_;
  std::unique_ptr<hb_font_t, FontDeleter> font_;
  std::vector<hb_feature_t> features_ = KerningFeatures();
};

// At26Dot6 rounds to the nearest pixel, halves upwards: 32 becomes 1 and is kept, -32 becomes 0
// and is dropped, -33 becomes -1. The pair carries the unrounded amount too.
void Keep(std::vector<KerningPair>& pairs, int32_t first, int32_t second, int64_t f26dot6) {
  const SizeValue amount = At26Dot6(f26dot6);
  if (amount.pixels != 0) pairs.push_back({first, second, amount.pixels, amount.f26dot6});
}

std::vector<KerningPair> GposPairs(const ShapingFont& font, const std::vector<Paired>& glyphs,
                                   const ParallelFor& parallel) {
  // Each index writes only its own row, so no lock is needed, and joining the rows in order gives
  // the same list however the work was split. `parallel` must have run every index when it
  // returns.
  std::vector<std::vector<KerningPair>> rows(glyphs.size());
  parallel(glyphs.size(), [&](size_t i) {
    ShapingFont::Shaper shaper;
    hb_position_t alone = 0, offsets = 0;
    // A first glyph that does not shape into itself has no advance to compare with, so its whole
    // row stays empty.
    if (!font.Shape(shaper, &glyphs[i], 1, alone, offsets)) return;
    for (const Paired& second : glyphs) {
      const Paired pair[] = {glyphs[i], second};
      // With an advance of 640 alone and 560 in the pair, and equal offsets, the amount is -80,
      // which rounds to -1 pixel.
      hb_position_t advance = 0;
      if (font.Shape(shaper, pair, 2, advance, offsets))
        Keep(rows[i], glyphs[i].codePoint, second.codePoint, int64_t{advance} + offsets - alone);
    }
  });
  std::vector<KerningPair> pairs;
  for (const std::vector<KerningPair>& row : rows) pairs.insert(pairs.end(), row.begin(), row.end());
  return pairs;
}

// Big-endian. A read past the end gives 0, so a count that is cut off reads as no entries.
uint16_t Read16(const std::vector<uint8_t>& table, size_t at) {
  return at + 2 <= table.size() ? static_cast<uint16_t>(table[at] << 8 | table[at + 1]) : 0;
}

// The glyphs on either side of the pairs of the 'kern' table's subtables of
// format 0, the only ones FreeType reads: none are looked up for any other.
Set KernTableGlyphs(FT_Face face) {
  Set glyphs{hb_set_create()};
  FT_ULong length = 0;
  if (FT_Load_Sfnt_Table(face, TTAG_kern, 0, nullptr, &length) != 0) return glyphs;
  std::vector<uint8_t> table(length);
  if (FT_Load_Sfnt_Table(face, TTAG_kern, 0, table.data(), &length) != 0 || Read16(table, 0) != 0) return glyphs;
  size_t at = 4;
  for (uint16_t subtable = 0; subtable < Read16(table, 2) && at + 6 <= table.size(); ++subtable) {
    const size_t size = Read16(table, at + 2);
    if ((Read16(table, at + 4) >> 8) == 0)
      for (size_t pair = 0, count = Read16(table, at + 6); pair < count; ++pair) {
        // Records of 6 bytes follow 14 bytes of headers: in the first subtable, at 4, pair 0 is at
        // 18 and pair 1 at 24.
        const size_t record = at + 14 + 6 * pair;
        // The bound is the table's end, not the subtable's length, whose 16 bits cannot cover more
        // than 10920 pairs.
        if (record + 6 > table.size()) break;
        hb_set_add(glyphs.get(), Read16(table, record));
        hb_set_add(glyphs.get(), Read16(table, record + 2));
      }
    // A length shorter than the subtable's header would not get past it; with 0 the same subtable
    // would be read again.
    if (size < 6) break;
    at += size;
  }
  return glyphs;
}

// FreeType's grid-fitted amounts of the 'kern' table.
std::vector<KerningPair> KernTablePairs(FT_Face face, const std::vector<Paired>& glyphs) {
  std::vector<KerningPair> pairs;
  for (const Paired& left : glyphs) {
    for (const Paired& right : glyphs) {
      FT_Vector kerning{};
      if (FT_Get_Kerning(face, left.glyph, right.glyph, FT_KERNING_DEFAULT, &kerning) == 0)
        Keep(pairs, left.codePoint, right.codePoint, kerning.x);
    }
  }
  return pairs;
}

}  // namespace

int KerningThreads(const SizedFace& sized, KerningChoice choice, const CharsetEntry* blocks, int wanted) {
  if (choice == KerningChoice::kNone || choice == KerningChoice::kKern) return 1;
  const ShapingFont font(sized);
  const Set covered = KerningGlyphs(font.Face());
  const auto glyphs = static_cast<int64_t>(GlyphsOf(sized.face.get(), blocks, covered.get()).size());
  // 300 glyphs make 90000 pairs and so at most 4 threads; no glyphs still give 1. `wanted` has to
  // be at least 1, or the bounds of the clamp cross.
  return static_cast<int>(std::clamp<int64_t>(glyphs * glyphs / kPairsPerThread, 1, wanted));
}

Kerning FaceKerning(const SizedFace& sized, KerningChoice choice, const CharsetEntry* blocks,
                    const ParallelFor& parallel) {
  Kerning kerning;
  if (choice == KerningChoice::kNone) return kerning;
  FT_Face face = sized.face.get();
  if (choice != KerningChoice::kKern) {
    const ShapingFont font(sized);
    const Set covered = KerningGlyphs(font.Face());
    // A face with kerning lookups is settled here even if no pair of these blocks comes out
    // kerned: the 'kern' table is then not consulted.
    if (!hb_set_is_empty(covered.get())) {
      kerning.source = KerningSource::kGpos;
      kerning.pairs = GposPairs(font, GlyphsOf(face, blocks, covered.get()), parallel);
      return kerning;
    }
  }
  if (choice != KerningChoice::kGpos && FT_HAS_KERNING(face)) {
    kerning.source = KerningSource::kKern;
    kerning.pairs = KernTablePairs(face, GlyphsOf(face, blocks, KernTableGlyphs(face).get()));
  }
  return kerning;
}

}  // namespace glyphbake

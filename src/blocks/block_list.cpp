/*
 * Turns the text of --blocks into a sorted table of code-point ranges ended by a null name. The
 * text is cut at its commas, each item is resolved to one or more entries, and each entry is
 * compared with those already taken before it joins them. The sorted result is then copied into an
 * array the list owns. Errors are thrown, so no half-built list reaches the caller. Names made up
 * for ranges outside both tables live in the list itself, while the other entries point at the
 * names of the static tables.
 */
#include "block_list.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "fatal_error.h"
#include "unicode_blocks.h"

namespace glyphbake {

namespace {

[[noreturn]] void Refuse(const std::string& what) { throw FatalError("Option \"--blocks\": " + what); }

const CharsetEntry* Named(const CharsetEntry* table, const std::string& name) {
  for (const CharsetEntry* e = table; e->name != nullptr; ++e)
    if (name == e->name) return e;
  return nullptr;
}

const CharsetEntry* WithRange(const CharsetEntry* table, int32_t first, int32_t last) {
  for (const CharsetEntry* e = table; e->name != nullptr; ++e)
    if (e->first == first && e->last == last) return e;
  return nullptr;
}

// Hex digits, 1 to 6 of them; none for any other text.
std::optional<int32_t> Hex(const std::string& text) {
  // Six digits give at most 0xFFFFFF, so the sum below cannot overflow; the limit of 0x10FFFF is
  // left to EntriesOf.
  if (text.empty() || text.size() > 6) return std::nullopt;
  int32_t n = 0;
  for (const char c : text) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    n = 16 * n + digit;
  }
  return n;
}

// "U+XXXX-YYYY" or "U+XXXX-U+YYYY" as its first and last code point.
std::optional<std::pair<int32_t, int32_t>> Range(const std::string& item) {
  if (item.rfind("U+", 0) != 0) return std::nullopt;
  const size_t dash = item.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string lastText = item.substr(dash + 1);
  if (lastText.rfind("U+", 0) == 0) lastText.erase(0, 2);
  // The item begins with U+, so the dash is at index 2 or later and dash - 2 cannot wrap.
  // U+0041-005A gives 65 and 90.
  const std::optional<int32_t> first = Hex(item.substr(2, dash - 2)), last = Hex(lastText);
  if (!first || !last) return std::nullopt;
  return std::pair{*first, *last};
}

std::string RangeName(int32_t first, int32_t last) {
  char name[32];
  std::snprintf(name, sizeof name, "Range%04XTo%04X", static_cast<unsigned>(first), static_cast<unsigned>(last));
  return name;
}

// The entries an item stands for; a range that is no block gets a name kept in names.
std::vector<CharsetEntry> EntriesOf(const std::string& item, std::vector<std::unique_ptr<std::string>>& names) {
  if (item == "unicode") {
    std::vector<CharsetEntry> all;
    for (const CharsetEntry* e = UnicodeBlocks; e->name != nullptr; ++e)
      if (!IsPrivateUse(*e)) all.push_back(*e);
    return all;
  }
  if (item.rfind("unicode:", 0) == 0) {
    if (const CharsetEntry* e = Named(UnicodeBlocks, item.substr(8))) return {*e};
    Refuse(Quoted(item) + " is no block of Unicode " + kUnicodeVersion);
  }
  if (const CharsetEntry* e = Named(CharsetTable, item)) return {*e};
  if (const CharsetEntry* e = Named(UnicodeBlocks, item)) return {*e};
  const std::optional<std::pair<int32_t, int32_t>> range = Range(item);
  if (!range) Refuse(Quoted(item) + " is neither a block name nor a range U+XXXX-YYYY");
  const auto [first, last] = *range;
  if (first > last || last > 0x10FFFF)
    Refuse(Quoted(item) + " is not a range of code points from U+0000 to U+10FFFF, first to last");
  // Two inclusive ranges meet when each starts no later than the other ends, so U+D000-E000, which
  // only crosses the surrogates, is refused too.
  if (first <= 0xDFFF && last >= 0xD800) Refuse(Quoted(item) + " holds surrogate code points, which are never baked");
  if (const CharsetEntry* e = WithRange(CharsetTable, first, last)) return {*e};
  if (const CharsetEntry* e = WithRange(UnicodeBlocks, first, last)) return {*e};
  // Each string sits behind its own pointer, so the c_str() kept in the entry stays valid when the
  // vector grows or the list is moved.
  names.push_back(std::make_unique<std::string>(RangeName(first, last)));
  return {CharsetEntry{first, last, names.back()->c_str()}};
}

}  // namespace

BlockList ParseBlockList(const std::string& text) {
  if (text.empty()) throw FatalError("Option \"--blocks\" needs a value");
  BlockList list;
  std::vector<CharsetEntry> entries;
  for (size_t start = 0;;) {
    // After the last comma find returns npos; capped to the text's size, it makes the rest the
    // last item and ends the loop below.
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    for (const CharsetEntry& entry : EntriesOf(item, list.names_)) {
      // A block named twice overlaps itself, so duplicates are refused here too.
      for (const CharsetEntry& earlier : entries)
        if (entry.first <= earlier.last && earlier.first <= entry.last)
          Refuse(Quoted(item) + " overlaps " + earlier.name);
      entries.push_back(entry);
    }
    if (comma == text.size()) break;
    start = comma + 1;
  }
  std::sort(entries.begin(), entries.end(),
            [](const CharsetEntry& a, const CharsetEntry& b) { return a.first < b.first; });
  list.size_ = entries.size();
  list.entries_ = std::make_unique<CharsetEntry[]>(entries.size() + 1);
  std::copy(entries.begin(), entries.end(), list.entries_.get());
  list.entries_[entries.size()] = CharsetEntry{0, 0, nullptr};
  return list;
}

}  // namespace glyphbake

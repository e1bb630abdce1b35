#pragma once
// TGA packets: the packet rule applied pixel by pixel, shared by the sheet
// encoder and the strip encoder of tga_encoding.

#include <cstddef>
#include <cstdint>

#include "byte_sink.h"
#include "pixel_compare.h"

namespace glyphbake::tga {

inline constexpr size_t kUnbounded = SIZE_MAX;
inline constexpr size_t kMaxPacket = 128;

using pixels::RunLength;

// Writes packets for the pixels from p on while p < limit and returns where the
// next packet starts. n pixels are readable; atEnd says that the image ends
// there, otherwise the caller ensures that no packet before limit depends on
// pixels past n.
size_t EncodePackets(const uint8_t* px, size_t p, size_t limit, size_t n, bool atEnd, PacketBuffer& out);

}  // namespace glyphbake::tga

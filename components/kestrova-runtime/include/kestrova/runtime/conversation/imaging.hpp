#pragma once

// A thin layer over the PNG, JPEG and WebP libraries: the format by its
// leading bytes, the header read before any pixel, a full decode whose
// allocations are bounded, scaling and PNG encoding. Nothing here knows the
// user's texts; callers turn an empty answer into theirs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::runtime::imaging {

// The formats told apart by their signatures; only the first three decode.
enum class Format { png, jpeg, webp, gif, tiff, dds, bmp, ico, hdr, avif, openexr, qoi, pnm, farbfeld };

// The most a decoder may allocate for one image.
inline constexpr std::size_t kMaxDecoderBytes = 536870912;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// Eight-bit RGBA pixels, row by row.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The format whose signature `bytes` begin with; none for anything else.
std::optional<Format> recognise(std::string_view bytes);

// Whether the format is one that decodes here (PNG, JPEG, WebP).
bool decodable(Format format);

// Width and height from the image header alone; none when the header does
// not read or the format does not decode here.
std::optional<Size> read_header(Format format, std::string_view bytes);

// Every pixel of the image; none for truncated or corrupt data, for an
// image whose pixels would take more than kMaxDecoderBytes, or a format
// that does not decode here.
std::optional<Pixels> decode(Format format, std::string_view bytes);

// The image resampled to `width` by `height` (both at least 1).
Pixels scale(const Pixels& source, std::uint32_t width, std::uint32_t height);

// The image as a PNG file in memory; none when encoding fails.
std::optional<std::string> encode_png(const Pixels& pixels);

}  // namespace kestrova::runtime::imaging

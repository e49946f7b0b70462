/*
 * Recognises an image format from its leading bytes, reads its size, and decodes PNG, JPEG and
 * WebP into RGBA pixels that can be scaled and written back as PNG. A caller gets a Format from
 * recognise and passes it with the same bytes to read_header or decode, which pick the matching
 * helper. Pixels holds four bytes per pixel in rows without padding, so its buffer is width *
 * height * 4 bytes; the decoders, scale and encode_png all rely on that. Failures come back as an
 * empty optional, without a reason.
 */
#include "kestrova/runtime/conversation/imaging.hpp"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

namespace kestrova::runtime::imaging {

namespace imaging_detail {

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

// The size test comes first because substr throws when the offset lies past the end; input that is
// too short simply does not match.
bool matches_at(std::string_view bytes, std::size_t offset, std::string_view part) {
  return bytes.size() >= offset + part.size() && bytes.substr(offset, part.size()) == part;
}

// The caller must make sure that four bytes exist at the offset. The bytes 00 00 01 2C give 1 *
// 256 + 44 = 300. The cast to unsigned char stops bytes from 0x80 up from being sign-extended into
// the higher bits.
std::uint32_t big_endian_32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

// The PNG header is the IHDR chunk right after the signature; reading it
// alone keeps a file cut after its header apart from one whose header is bad.
std::optional<Size> png_header(std::string_view bytes) {
  // Signature (8), chunk length (4), chunk type (4) and IHDR data (13) make 29 bytes. The data
  // starts at 16, hence width at 16 and height at 20. The signature itself is left to recognise.
  constexpr std::size_t kIhdrEnd = 8 + 4 + 4 + 13;
  if (bytes.size() < kIhdrEnd || big_endian_32(bytes, 8) != 13 || !matches_at(bytes, 12, "IHDR")) {
    return std::nullopt;
  }
  const std::uint32_t width = big_endian_32(bytes, 16);
  const std::uint32_t height = big_endian_32(bytes, 20);
  // PNG limits both dimensions to 2^31 - 1 and does not allow zero.
  if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) {
    return std::nullopt;
  }
  return Size{width, height};
}

std::optional<Size> jpeg_header(std::string_view bytes) {
  // The unique_ptr calls tjDestroy on every way out.
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
  if (!handle) {
    return std::nullopt;
  }
  int width = 0;
  int height = 0;
  // The call needs somewhere to put these two values, though only the size is used.
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned long>(bytes.size()), &width, &height, &subsampling,
                          &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    return std::nullopt;
  }
  return Size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

std::optional<Size> webp_header(std::string_view bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features) !=
          VP8_STATUS_OK ||
      features.width <= 0 || features.height <= 0) {
    return std::nullopt;
  }
  return Size{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
}

// The pixel buffer is the decode's one large allocation; it is refused past
// the limit before it is made.
std::optional<Pixels> pixel_buffer(Size size) {
  // Widened to 64 bits before multiplying: 65536 x 65536 would wrap to 0 in 32 bits. A 4000 x 3000
  // image needs 48,000,000 bytes. A zero dimension is refused as well.
  const std::uint64_t bytes = std::uint64_t{size.width} * size.height * 4;
  if (bytes == 0 || bytes > kMaxDecoderBytes) {
    return std::nullopt;
  }
  Pixels pixels{size.width, size.height, {}};
  pixels.rgba.resize(static_cast<std::size_t>(bytes));
  return pixels;
}

std::optional<Pixels> png_decode(std::string_view bytes) {
  png_image image;
  // libpng's simplified API expects a zeroed structure with the version set before reading begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Set after the header is read, because that call fills in the file's own format. Asking for
  // RGBA makes libpng convert palette, grey and 16-bit images to the four-byte layout. From here
  // on, an exit before the read finishes has to free the image.
  image.format = PNG_FORMAT_RGBA;
  auto pixels = pixel_buffer(Size{image.width, image.height});
  if (!pixels) {
    png_image_free(&image);
    return std::nullopt;
  }
  // A row stride of 0 means rows without padding. On success this call also releases libpng's own
  // state, so no free follows.
  if (png_image_finish_read(&image, nullptr, pixels->rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  return pixels;
}

// The header is read first because the buffer must be sized, and checked against the limit, before
// decoding. A pitch of 0 means width * 4 bytes per row, and TJPF_RGBA fills the alpha that JPEG
// lacks as opaque.
std::optional<Pixels> jpeg_decode(std::string_view bytes) {
  const auto size = jpeg_header(bytes);
  if (!size) {
    return std::nullopt;
  }
  auto pixels = pixel_buffer(*size);
  if (!pixels) {
    return std::nullopt;
  }
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
  if (!handle) {
    return std::nullopt;
  }
  // A warning (such as a premature end of the data) fails the decode too.
  if (tjDecompress2(handle.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<unsigned long>(bytes.size()), pixels->rgba.data(), static_cast<int>(size->width),
                    0, static_cast<int>(size->height), TJPF_RGBA, TJFLAG_STOPONWARNING) != 0) {
    return std::nullopt;
  }
  return pixels;
}

std::optional<Pixels> webp_decode(std::string_view bytes) {
  const auto size = webp_header(bytes);
  if (!size) {
    return std::nullopt;
  }
  auto pixels = pixel_buffer(*size);
  if (!pixels) {
    return std::nullopt;
  }
  // The buffer size goes along with the stride, so the decoder refuses to write past the end. WebP
  // sides are at most 16383, so width * 4 fits in an int.
  if (WebPDecodeRGBAInto(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                         pixels->rgba.data(), pixels->rgba.size(), static_cast<int>(size->width * 4)) ==
      nullptr) {
    return std::nullopt;
  }
  return pixels;
}

}  // namespace imaging_detail

// Goes by the leading bytes alone, so a match does not mean that the rest of the file is sound.
// Literals containing a NUL need the sv suffix: without it "MM\0*" would shrink to "MM", and the
// ICO signature to an empty prefix that matches everything.
std::optional<Format> recognise(std::string_view bytes) {
  using imaging_detail::matches_at;
  using imaging_detail::starts_with_bytes;
  using namespace std::string_view_literals;
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"sv)) return Format::png;
  if (starts_with_bytes(bytes, "\xff\xd8\xff"sv)) return Format::jpeg;
  // Bytes 4 to 7 hold the RIFF length, which differs from file to file and is skipped.
  if (starts_with_bytes(bytes, "RIFF") && matches_at(bytes, 8, "WEBP")) return Format::webp;
  if (starts_with_bytes(bytes, "GIF89a") || starts_with_bytes(bytes, "GIF87a")) return Format::gif;
  if (starts_with_bytes(bytes, "MM\0*"sv) || starts_with_bytes(bytes, "II*\0"sv)) return Format::tiff;
  if (starts_with_bytes(bytes, "DDS ")) return Format::dds;
  if (starts_with_bytes(bytes, "BM")) return Format::bmp;
  if (starts_with_bytes(bytes, "\0\0\x01\0"sv)) return Format::ico;
  if (starts_with_bytes(bytes, "#?RADIANCE")) return Format::hdr;
  if (matches_at(bytes, 4, "ftypavif")) return Format::avif;
  if (starts_with_bytes(bytes, "\x76\x2f\x31\x01"sv)) return Format::openexr;
  if (starts_with_bytes(bytes, "qoif")) return Format::qoi;
  if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7') return Format::pnm;
  if (starts_with_bytes(bytes, "farbfeld")) return Format::farbfeld;
  return std::nullopt;
}

// Must list the same formats as the switches in read_header and decode; the others are recognised
// but not read.
bool decodable(Format format) {
  return format == Format::png || format == Format::jpeg || format == Format::webp;
}

std::optional<Size> read_header(Format format, std::string_view bytes) {
  switch (format) {
    case Format::png:
      return imaging_detail::png_header(bytes);
    case Format::jpeg:
      return imaging_detail::jpeg_header(bytes);
    case Format::webp:
      return imaging_detail::webp_header(bytes);
    default:
      return std::nullopt;
  }
}

std::optional<Pixels> decode(Format format, std::string_view bytes) {
  switch (format) {
    case Format::png:
      return imaging_detail::png_decode(bytes);
    case Format::jpeg:
      return imaging_detail::jpeg_decode(bytes);
    case Format::webp:
      return imaging_detail::webp_decode(bytes);
    default:
      return std::nullopt;
  }
}

// A target side of 0 is raised to 1. An empty source gives an image of the target size with all
// bytes zero, that is, fully transparent.
Pixels scale(const Pixels& source, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  Pixels out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  if (source.width == 0 || source.height == 0) {
    return out;
  }
  // Each target pixel averages the source pixels its area covers (at least
  // the one under its centre), which serves shrinking and enlarging alike.
  const double x_ratio = static_cast<double>(source.width) / width;
  const double y_ratio = static_cast<double>(source.height) / height;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Shrinking 5 rows to 2 gives a ratio of 2.5: target row 0 covers source rows 0 to 2 and row 1
    // covers rows 2 to 4, so row 2 counts in full for both. Enlarging 2 rows to 4 gives 0.5, and
    // target rows 0 and 1 both read source row 0.
    auto y0 = static_cast<std::uint32_t>(std::floor(y * y_ratio));
    auto y1 = static_cast<std::uint32_t>(std::ceil((y + 1) * y_ratio));
    y0 = std::min(y0, source.height - 1);
    // Keeps at least one row and stays inside the source even if the floating-point product is
    // slightly off. As y0 is at most height - 1, the lower bound cannot exceed the upper one.
    y1 = std::clamp(y1, y0 + 1, source.height);
    for (std::uint32_t x = 0; x < width; ++x) {
      auto x0 = static_cast<std::uint32_t>(std::floor(x * x_ratio));
      auto x1 = static_cast<std::uint32_t>(std::ceil((x + 1) * x_ratio));
      x0 = std::min(x0, source.width - 1);
      x1 = std::clamp(x1, x0 + 1, source.width);
      std::array<std::uint64_t, 4> sum{};
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = source.rgba.data() + (std::size_t{sy} * source.width) * 4;
        for (std::uint32_t sx = x0; sx < x1; ++sx) {
          for (std::size_t c = 0; c < 4; ++c) {
            sum[c] += row[std::size_t{sx} * 4 + c];
          }
        }
      }
      const std::uint64_t count = std::uint64_t{y1 - y0} * (x1 - x0);
      std::uint8_t* target = out.rgba.data() + (std::size_t{y} * width + x) * 4;
      for (std::size_t c = 0; c < 4; ++c) {
        // Adding half the count rounds to the nearest value: a sum of 10 over 4 pixels gives (10 +
        // 2) / 4 = 3. The count is at least 1 thanks to the clamps above.
        target[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
      }
    }
  }
  return out;
}

// The buffer length must match the dimensions exactly, because libpng is given only a pointer and
// would read width * height * 4 bytes from it.
std::optional<std::string> encode_png(const Pixels& pixels) {
  if (pixels.width == 0 || pixels.height == 0 ||
      pixels.rgba.size() != std::size_t{pixels.width} * pixels.height * 4) {
    return std::nullopt;
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = pixels.width;
  image.height = pixels.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no output buffer this call only works out the size needed; the second one writes the
  // file.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, pixels.rgba.data(), 0, nullptr) == 0 || size == 0) {
    return std::nullopt;
  }
  std::string out(size, '\0');
  if (png_image_write_to_memory(&image, out.data(), &size, 0, pixels.rgba.data(), 0, nullptr) == 0) {
    return std::nullopt;
  }
  // The second call stores the number of bytes really written in size, so any excess is cut off.
  out.resize(size);
  return out;
}

}  // namespace kestrova::runtime::imaging

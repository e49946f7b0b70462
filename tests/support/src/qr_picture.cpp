/*
 * Encodes a text with libqrencode, paints the modules into a grey raster in memory and has libpng
 * write that raster into a string, which is returned in base64 behind a data address prefix. A
 * failure of either library surfaces as a runtime_error.
 */
#include "qr_picture.hpp"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kestrova/base/base64.hpp"

namespace kestrova::test_support {

namespace {

constexpr int kQuietZone = 4;

// libpng hands over the picture in pieces; its io pointer is the string that collects them.
void qr_picture_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

}  // namespace

std::string qr_png_data_url(std::string_view text, int scale) {
  // The encoder reads up to a NUL, which a string_view need not have, so the text is copied.
  // Version 0 lets the library choose the symbol size.
  const std::string owned(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(owned.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) throw std::runtime_error("qrencode could not encode the text");
  // The quiet zone counts on both sides: a code of 21 modules becomes 29, or 174 pixels at scale
  // 6.
  const int modules = code->width + 2 * kQuietZone;
  const int side = modules * scale;

  // One grey byte per pixel: 0 for a dark module, 255 for the rest.
  std::vector<png_byte> pixels(static_cast<std::size_t>(side) * side, 255);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Only the lowest bit of a module's byte is its colour; the others tell its role in the
      // symbol.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        png_byte* row = pixels.data() + static_cast<std::size_t>((y + kQuietZone) * scale + dy) * side;
        std::fill_n(row + (x + kQuietZone) * scale, scale, png_byte{0});
      }
    }
  }

  std::string encoded;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    throw std::runtime_error("libpng could not start a picture");
  }
  // libpng reports errors by jumping back here. The pixels and the output string are built before
  // this point, so the jump skips no destructor.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng could not write the picture");
  }
  png_set_write_fn(png, &encoded, qr_picture_append, nullptr);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) png_write_row(png, pixels.data() + static_cast<std::size_t>(y) * side);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return "data:image/png;base64," + base::base64_encode(encoded);
}

}  // namespace kestrova::test_support

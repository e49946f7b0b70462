#pragma once

// Images made for the attachment and message-image tests: real PNG, JPEG and
// WebP files from the libraries' own encoders, a large PNG written row by
// row, and a PNG that stops right after its header.

#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrova::runtime::image_testing {

inline void png_append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
inline void png_no_flush(png_structp) {}

// A grey PNG of `width` by `height`, written a row at a time so that even a
// 40-million-pixel image needs one row of memory.
inline std::string png_of(std::uint32_t width, std::uint32_t height, std::uint8_t shade = 0x80) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png encoding failed");
  }
  png_set_write_fn(png, &out, png_append, png_no_flush);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(width, shade);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

inline void put_32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The signature and IHDR chunk of a `width` by `height` PNG, nothing after.
inline std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string chunk = "IHDR";
  put_32(chunk, width);
  put_32(chunk, height);
  chunk += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
  put_32(out, 13);
  out += chunk;
  put_32(out, crc32_of(chunk));
  return out;
}

inline std::vector<unsigned char> rgba_of(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  return pixels;
}

inline std::string jpeg_of(int width, int height) {
  tjhandle handle = tjInitCompress();
  auto pixels = rgba_of(width, height);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(handle, pixels.data(), width, 0, height, TJPF_RGBA, &jpeg, &size, TJSAMP_420, 80, 0) != 0) {
    tjDestroy(handle);
    throw std::runtime_error("jpeg encoding failed");
  }
  std::string out(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(handle);
  return out;
}

inline std::string webp_of(int width, int height) {
  auto pixels = rgba_of(width, height);
  std::uint8_t* webp = nullptr;
  const std::size_t size = WebPEncodeRGBA(pixels.data(), width, height, width * 4, 80, &webp);
  if (size == 0) throw std::runtime_error("webp encoding failed");
  std::string out(reinterpret_cast<const char*>(webp), size);
  WebPFree(webp);
  return out;
}

}  // namespace kestrova::runtime::image_testing

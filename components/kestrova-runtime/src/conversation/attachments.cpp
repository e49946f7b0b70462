/*
 * Turns file paths and raw bytes into draft attachments, and stored attachments back into checked
 * image bytes or PNG previews. The ways in, add_file and add_content, pass through content_mime,
 * which settles the MIME type before the store is asked to keep the bytes. The ways out,
 * read_image and preview_image, begin with the store's verified content and put it through
 * image_mime again. Failures are returned as text, with store errors converted by store_text.
 */
#include "kestrova/runtime/conversation/attachments.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>

#include "kestrova/base/base64.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/core/records/input_selection.hpp"
#include "kestrova/platform/whole_files.hpp"
#include "kestrova/runtime/conversation/imaging.hpp"

namespace kestrova::runtime::attachments {

namespace attachments_detail {

std::string store_text(const core::StoreError& error) { return error.display(); }

bool image_extension(const std::filesystem::path& path) {
  const std::string extension = base::ascii_lower(path.extension().string());
  return extension == ".png" || extension == ".jpg" || extension == ".jpeg" || extension == ".webp";
}

}  // namespace attachments_detail

// The type is inserted as given and the content is encoded whole: "text/plain" with "abc" gives
// "data:text/plain;base64,YWJj".
std::string data_url(std::string_view mime, std::string_view content) {
  std::string url = "data:";
  url += mime;
  url += ";base64,";
  url += base::base64_encode(content);
  return url;
}

// Derives the type from the bytes alone, so a JPEG named "a.png" is still reported as image/jpeg.
// The checks run from cheap to costly, and each relies on the one before: the header reader needs
// a known format, and the decoder runs only once the pixel count is within bounds.
TextResult<std::string> image_mime(std::string_view bytes) {
  const auto format = imaging::recognise(bytes);
  if (!format) {
    return std::unexpected(std::string(kImageUnrecognised));
  }
  if (!imaging::decodable(*format)) {
    return std::unexpected(std::string(kImageFormatUnsupported));
  }
  const auto size = imaging::read_header(*format, bytes);
  if (!size) {
    return std::unexpected(std::string(kImageHeaderInvalid));
  }
  // Widened before multiplying: in 32 bits, 65536 by 65536 would wrap to 0 and pass the limit.
  // Checking here keeps a small file that declares a huge picture from being decoded.
  if (std::uint64_t{size->width} * size->height > kMaxPixels) {
    return std::unexpected(std::string(kImageTooManyPixels));
  }
  // The pixels are dropped; decoding only proves that the body matches its header.
  if (!imaging::decode(*format, bytes)) {
    return std::unexpected(std::string(kImageContentInvalid));
  }
  switch (*format) {
    case imaging::Format::png:
      return std::string("image/png");
    case imaging::Format::jpeg:
      return std::string("image/jpeg");
    // Covers every format that decodable admits besides the two above, so a newly admitted format
    // needs its own case or it is labelled WebP.
    default:
      return std::string("image/webp");
  }
}

TextResult<std::string> content_mime(std::string_view kind, std::string_view bytes) {
  // A selection is judged by its own validation and returns before the size limit that the other
  // kinds share.
  if (kind == "selection") {
    auto selection = core::InputSelection::validate(bytes);
    if (!selection) {
      return std::unexpected(attachments_detail::store_text(selection.error()));
    }
    return std::string(kSelectionMime);
  }
  if (bytes.size() > core::kMaxAttachmentBytes) {
    return std::unexpected(std::string(kFileTooLarge));
  }
  if (kind == "text") {
    if (!base::is_valid_utf8(bytes)) {
      return std::unexpected(std::string(kTextNotUtf8));
    }
    return std::string("text/plain");
  }
  if (kind == "file") {
    return std::string("application/octet-stream");
  }
  if (kind == "image") {
    return image_mime(bytes);
  }
  return std::unexpected(std::string(kKindUnsupported));
}

TextResult<Attachment> add_one_file(core::Store& store, std::string_view draft_key,
                                    const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status does not follow a link, so the regular-file check below sees the link itself
  // and not its target.
  const auto status = std::filesystem::symlink_status(path, error);
  if (error || status.type() == std::filesystem::file_type::not_found) {
    return std::unexpected(std::string(kFileUnreadable));
  }
  if (auto regular = core::require_regular_file(status); !regular) {
    return std::unexpected(attachments_detail::store_text(regular.error()));
  }
  const auto size = std::filesystem::file_size(path, error);
  // Tested before the size is used: on failure file_size returns the largest possible value, which
  // would be reported as a file that is too large.
  if (error) {
    return std::unexpected(std::string(kFileUnreadable));
  }
  // Refuses by metadata first, so that an oversized file is not read at all. content_mime repeats
  // the limit on the bytes really read, and that is where a file that grew in between is refused.
  if (size > core::kMaxAttachmentBytes) {
    return std::unexpected(std::string(kFileTooLarge));
  }
  auto in = platform::File::open_read(path);
  if (!in) {
    return std::unexpected(std::string(kFileNotOpened));
  }
  // One byte past the limit shows a file that grew since its metadata.
  auto content = platform::read_from(*in, core::kMaxAttachmentBytes + 1);
  if (!content) {
    return std::unexpected(std::string(kFileReadFailed));
  }
  const std::string name = path.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) {
    return std::unexpected(std::string(kFileNameInvalid));
  }
  // The extension picks the kind, in any letter case, and the content must then agree. "photo.PNG"
  // becomes an image and fails if it does not decode, with no fallback to a plain file;
  // "notes.gif" is stored as a file of unspecified bytes.
  const std::string_view kind = attachments_detail::image_extension(path) ? "image" : "file";
  auto mime = content_mime(kind, *content);
  if (!mime) {
    return std::unexpected(mime.error());
  }
  auto added = core::add_draft_attachment(store, draft_key, name, kind, *mime, *content);
  if (!added) {
    return std::unexpected(attachments_detail::store_text(added.error()));
  }
  return *added;
}

// Adds all the paths or none: the first failure discards what this call added and returns that
// path's error. The count is checked before the store is entered, and an empty list succeeds with
// an empty result.
TextResult<std::vector<Attachment>> add_file(ProfileRuntime& runtime, std::string_view draft_key,
                                             const std::vector<std::filesystem::path>& paths) {
  if (paths.size() > kMaxFilesPerPaste) {
    return std::unexpected(std::string(kTooManyFiles));
  }
  if (paths.empty()) {
    return std::vector<Attachment>{};
  }
  return runtime.with_store([&](core::Store& store) -> TextResult<std::vector<Attachment>> {
    auto before = core::draft_attachments(store, draft_key);
    if (!before) {
      return std::unexpected(attachments_detail::store_text(before.error()));
    }
    // An add may return an id the draft already had, and the undo must not remove that one. If the
    // draft holds a, two adds return a and b, and the third path fails, only b is discarded.
    std::set<std::string> held;
    for (const auto& attachment : *before) {
      held.insert(attachment.id);
    }
    std::vector<Attachment> added;
    for (const auto& path : paths) {
      auto one = add_one_file(store, draft_key, path);
      if (!one) {
        // Undo this call only: what the draft held before stays.
        for (const auto& attachment : added) {
          if (!held.contains(attachment.id)) {
            (void)core::discard_draft_attachment(store, draft_key, attachment.id);
          }
        }
        return std::unexpected(one.error());
      }
      added.push_back(std::move(*one));
    }
    return added;
  });
}

TextResult<Attachment> add_content(ProfileRuntime& runtime, std::string_view draft_key, std::string_view name,
                                   std::string_view kind, std::string_view bytes) {
  // Decided before the store is entered, so decoding an image does not keep other store users
  // waiting.
  auto mime = content_mime(kind, bytes);
  if (!mime) {
    return std::unexpected(mime.error());
  }
  return runtime.with_store([&](core::Store& store) -> TextResult<Attachment> {
    auto added = core::add_draft_attachment(store, draft_key, name, kind, *mime, bytes);
    if (!added) {
      return std::unexpected(attachments_detail::store_text(added.error()));
    }
    return *added;
  });
}

TextResult<StoredImage> read_image(ProfileRuntime& runtime, std::string_view id) {
  auto content = runtime.with_store([&](core::Store& store) { return core::verify_draft_attachment(store, id); });
  if (!content) {
    return std::unexpected(attachments_detail::store_text(content.error()));
  }
  // Runs on any attachment id, so one that holds no acceptable image is refused here, whatever
  // kind it was stored as.
  auto mime = image_mime(*content);
  if (!mime) {
    return std::unexpected(mime.error());
  }
  return StoredImage{std::move(*mime), std::move(*content)};
}

TextResult<std::string> preview_image(ProfileRuntime& runtime, std::string_view id) {
  auto image = read_image(runtime, id);
  if (!image) {
    return std::unexpected(image.error());
  }
  // Recognised and decoded a second time because read_image hands back only the MIME text and the
  // bytes, not the format or the pixels.
  const auto format = imaging::recognise(image->content);
  auto pixels = format ? imaging::decode(*format, image->content) : std::nullopt;
  if (!pixels) {
    return std::unexpected(std::string(kImageNotDecoded));
  }
  // The smaller ratio makes both sides fit while keeping the proportions. With a preview side of
  // 100, a 400 by 200 image gets the factor 0.25 and becomes 100 by 50. The factor is not capped
  // at 1, so a smaller image is enlarged.
  const double factor = std::min(static_cast<double>(kPreviewSide) / pixels->width,
                                 static_cast<double>(kPreviewSide) / pixels->height);
  // A very thin image could round to a side of 0, so 1 is the least. With the same preview side,
  // 1000 by 2 has the factor 0.1, and its height of 0.2 becomes 1.
  const auto side = [&](std::uint32_t length) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(length * factor)));
  };
  auto png = imaging::encode_png(imaging::scale(*pixels, side(pixels->width), side(pixels->height)));
  if (!png) {
    return std::unexpected(std::string(kPreviewNotEncoded));
  }
  return std::move(*png);
}

}  // namespace kestrova::runtime::attachments

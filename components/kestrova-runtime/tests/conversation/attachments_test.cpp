// Draft attachments and image attachments on a real store: pasted files,
// staged content, the image check and the composer's previews.

#include "kestrova/runtime/conversation/attachments.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "conversation_testing.hpp"
#include "image_testing.hpp"
#include "kestrova/base/base64.hpp"
#include "kestrova/runtime/conversation/imaging.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using conversation_testing::ok;
using namespace image_testing;

// Adds files and raw bytes to drafts and checks either the stored kind, type and size or the exact
// refusal text. Row counts of the draft show what a refused batch left behind. Limits are tried on
// both sides, at the last accepted value and one step past it. The signature and pixel tests need
// no store and work on bytes built in memory, while the preview tests go by the id that adding
// returned.
constexpr std::string_view kDraft = "new:workspace-default";

class AttachmentsTest : public conversation_testing::ConversationTest {
 protected:
  // The base class has already opened the runtime, whose config gives the folder. It lies under
  // the fixture's private root, so it is removed together with that.
  AttachmentsTest() : files_(runtime->config().profile_dir / "pasted") { fs::create_directories(files_); }

  fs::path write(const std::string& name, std::string_view bytes) {
    const fs::path path = files_ / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  fs::path sparse(const std::string& name, std::uintmax_t size) {
    const fs::path path = write(name, "");
    // Growing an empty file gives it the wanted size, reading as zeros, without writing 20 MiB.
    fs::resize_file(path, size);
    return path;
  }
  std::int64_t draft_rows() {
    return number("SELECT count(*) FROM draft_attachments WHERE draft_key=?1", std::string(kDraft));
  }
  std::string add_error(const std::vector<fs::path>& paths) {
    auto added = attachments::add_file(*runtime, kDraft, paths);
    EXPECT_FALSE(added.has_value());
    // When the call succeeds against expectation there is no error to read, so the failure is
    // recorded above and an empty text is returned.
    return added ? std::string() : added.error();
  }
  std::string content_error(std::string_view kind, std::string_view bytes) {
    auto added = attachments::add_content(*runtime, kDraft, "内容", kind, bytes);
    EXPECT_FALSE(added.has_value());
    return added ? std::string() : added.error();
  }

  fs::path files_;
};

TEST_F(AttachmentsTest, ElevenPathsAreRefusedBeforeAnyIsRead) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 11; ++i) paths.push_back(write("f" + std::to_string(i) + ".txt", "x"));
  EXPECT_EQ(add_error(paths), "一次最多添加 10 个附件");
  EXPECT_EQ(draft_rows(), 0);
  // Ten paths are the most one call takes; with the eleventh gone, the same files are accepted.
  paths.pop_back();
  EXPECT_EQ(ok(attachments::add_file(*runtime, kDraft, paths)).size(), 10u);
}

TEST_F(AttachmentsTest, AFailingPathUndoesTheBatchButKeepsWhatTheDraftHeld) {
  const fs::path held = write("held.txt", "已有");
  const auto before = ok(attachments::add_file(*runtime, kDraft, {held}));
  fs::create_directories(files_ / "folder");
  // The first two paths are good and the folder comes last, so the refusal has to take back what
  // the batch had already added.
  EXPECT_EQ(add_error({held, write("new.txt", "新的"), files_ / "folder"}),
            "仅支持普通文件，不支持目录、链接或虚拟文件");
  EXPECT_EQ(draft_rows(), 1);
  // The count alone would also be 1 if the old row had been swapped for a new one, so the id is
  // compared too.
  EXPECT_EQ(text("SELECT id FROM draft_attachments WHERE draft_key=?1", std::string(kDraft)), before[0].id);

  fs::create_symlink(held, files_ / "link.txt");
  // The link leads to a readable regular file and is still refused; a path that does not exist
  // gets a different text.
  EXPECT_EQ(add_error({files_ / "link.txt"}), "仅支持普通文件，不支持目录、链接或虚拟文件");
  EXPECT_EQ(add_error({files_ / "missing.txt"}), "无法读取剪贴板中的文件");
}

TEST_F(AttachmentsTest, TheSizeLimitComesFromTheMetadataBeforeReading) {
  // 20971520 is 20 * 1024 * 1024, the last size accepted; one byte more is refused below.
  const auto accepted = ok(attachments::add_file(*runtime, kDraft, {sparse("exact.bin", 20971520)}));
  EXPECT_EQ(accepted[0].size, 20971520);
  EXPECT_EQ(accepted[0].kind, "file");
  EXPECT_EQ(add_error({sparse("over.bin", 20971521)}), "单个附件不能超过 20 MiB");
  EXPECT_EQ(draft_rows(), 1);
}

TEST_F(AttachmentsTest, ImageExtensionsAreCheckedAsImagesInAnyCase) {
  const auto png = ok(attachments::add_file(*runtime, kDraft, {write("chart.PNG", png_of(3, 2))}));
  EXPECT_EQ(png[0].kind, "image");
  EXPECT_EQ(png[0].mime, "image/png");
  // The extension only decides that the image check runs; the bytes decide its outcome. Plain text
  // named .jpg is not recognised, and a GIF signature named .webp is refused as a GIF.
  EXPECT_EQ(add_error({write("notes.jpg", "plain text")}), "图片格式无法识别");
  EXPECT_EQ(add_error({write("anim.webp", "GIF89a-not-really")}), "仅支持 PNG、JPEG 和 WebP 图片");
  EXPECT_EQ(draft_rows(), 1);
  const auto plain = ok(attachments::add_file(*runtime, kDraft, {write("README", "文字")}));
  EXPECT_EQ(plain[0].mime, "application/octet-stream");
}

TEST_F(AttachmentsTest, StagedContentIsCheckedByItsKind) {
  // The bytes 0xff and 0xfe never occur in UTF-8. They are refused as text and accepted as a file,
  // whose content is not checked for encoding.
  const std::string invalid = "\xff\xfe bytes";
  EXPECT_EQ(content_error("text", invalid), "文本附件不是 UTF-8");
  EXPECT_EQ(ok(attachments::add_content(*runtime, kDraft, "raw.bin", "file", invalid)).mime,
            "application/octet-stream");
  EXPECT_EQ(ok(attachments::add_content(*runtime, kDraft, "note.txt", "text", "中文")).mime, "text/plain");
  EXPECT_EQ(content_error("directory", "x"), "不支持这种附件类型");
  EXPECT_EQ(content_error("text", std::string(20971521, 'a')), "单个附件不能超过 20 MiB");

  std::string selection =
      R"({"schemaVersion":1,"kind":"text","title":"摘录","source":"notes/a.md","locator":"L3","quote":")";
  const std::string tail = "\"}";
  // Pads the quote so that the whole JSON is 65537 bytes, one more than 64 KiB. The closing tail
  // keeps it well-formed, so the refusal is about length and not about broken JSON. size() counts
  // bytes, so the Chinese characters count with their full encoding.
  selection += std::string(65537 - selection.size() - tail.size(), 'q') + tail;
  ASSERT_EQ(selection.size(), 65537u);
  EXPECT_EQ(content_error("selection", selection), "引用内容过长，请缩小选区");
}

TEST_F(AttachmentsTest, TheDraftHoldsTenAttachmentsAndFiftyMebibytes) {
  // Ten attachments of one byte, so the eleventh is refused for the count, far below the size
  // limit.
  for (int i = 0; i < 10; ++i) ok(attachments::add_content(*runtime, kDraft, "n" + std::to_string(i), "text", "x"));
  EXPECT_EQ(content_error("text", "eleventh"), "每份草稿最多 10 个附件、合计 50 MiB");

  // A second draft key, which the ten attachments of the first do not count against.
  const std::string other = "new:workspace-default:draft:" + base::new_uuid_v4();
  ok(attachments::add_content(*runtime, other, "a", "file", std::string(20971520, 'a')));
  ok(attachments::add_content(*runtime, other, "b", "file", std::string(20971520, 'b')));
  // Two files of 20 MiB leave 10485760 bytes of the 50 MiB. One byte more is refused, and the
  // exact remainder fits afterwards, so the refused file did not use up any of it.
  auto over = attachments::add_content(*runtime, other, "c", "file", std::string(10485761, 'c'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "每份草稿最多 10 个附件、合计 50 MiB");
  EXPECT_TRUE(attachments::add_content(*runtime, other, "c", "file", std::string(10485760, 'c')).has_value());
}

TEST(ImageSignatures, EveryRowOfTheTable) {
  using imaging::Format;
  struct Row {
    std::string bytes;
    std::optional<Format> format;
  };
  // Rows with a zero byte give their length, because a plain literal would end at the first zero.
  // The AVIF literal is split after \x1c since the f that follows would be read as another hex
  // digit. The last three rows come close to a signature or have none: RIFF without WEBP is not an
  // image.
  const std::vector<Row> rows = {
      {std::string("\x89PNG\r\n\x1a\n....", 12), Format::png},
      {std::string("\xff\xd8\xff\xe0", 4), Format::jpeg},
      {"RIFF\x01\x02\x03\x04WEBPVP8 ", Format::webp},
      {"GIF89a....", Format::gif},
      {"GIF87a....", Format::gif},
      {std::string("MM\0*....", 8), Format::tiff},
      {std::string("II*\0....", 8), Format::tiff},
      {"DDS ....", Format::dds},
      {"BM......", Format::bmp},
      {std::string("\0\0\x01\0....", 8), Format::ico},
      {"#?RADIANCE\n", Format::hdr},
      {std::string("\0\0\0\x1c" "ftypavif", 12), Format::avif},
      {"\x76\x2f\x31\x01....", Format::openexr},
      {"qoif....", Format::qoi},
      {"P6 3 2 255\n", Format::pnm},
      {"farbfeld....", Format::farbfeld},
      {"P8 not pnm", std::nullopt},
      {"RIFF....WAVE", std::nullopt},
      {"plain text", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(imaging::recognise(row.bytes), row.format) << row.bytes;
    // No row holds a whole picture, so each one must fail, and the text tells at which step: not
    // recognised, recognised but not a supported format, or supported with a broken header.
    const auto mime = attachments::image_mime(row.bytes);
    ASSERT_FALSE(mime.has_value());
    if (!row.format) {
      EXPECT_EQ(mime.error(), "图片格式无法识别");
    } else if (imaging::decodable(*row.format)) {
      EXPECT_EQ(mime.error(), "图片头部无效") << row.bytes;
    } else {
      EXPECT_EQ(mime.error(), "仅支持 PNG、JPEG 和 WebP 图片") << row.bytes;
    }
  }
}

TEST(ImageCheck, ThePixelLimitComesFromTheHeaderBeforeAnyDecode) {
  // 8000 * 5000 is exactly 40 million pixels and still allowed.
  EXPECT_EQ(ok(attachments::image_mime(png_of(8000, 5000))), "image/png");
  // 8000 * 5001 is 40008000 pixels. There is no pixel data behind this header, so a decode before
  // the size check would give the invalid-content text instead.
  auto over = attachments::image_mime(png_header_only(8000, 5001));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "图片不能超过 4000 万像素");
  // Small enough to pass the limit, so the missing pixel data is found by the decode.
  auto cut = attachments::image_mime(png_header_only(10, 10));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "图片内容无效，未添加到草稿");
  std::string truncated_jpeg = jpeg_of(64, 64);
  truncated_jpeg.resize(truncated_jpeg.size() / 2);
  auto jpeg_cut = attachments::image_mime(truncated_jpeg);
  ASSERT_FALSE(jpeg_cut.has_value());
  EXPECT_EQ(jpeg_cut.error(), "图片内容无效，未添加到草稿");
  EXPECT_EQ(ok(attachments::image_mime(jpeg_of(5, 4))), "image/jpeg");
  EXPECT_EQ(ok(attachments::image_mime(webp_of(5, 4))), "image/webp");
}

TEST_F(AttachmentsTest, PreviewsFitIntoTheSquareAndDecode) {
  struct Case {
    std::uint32_t width, height, preview_width, preview_height;
  };
  // The longer side becomes 256 and the other follows: 1000 by 500 gives 256 by 128. Small images
  // are enlarged, 10 by 10 to 256 by 256. For 1 by 1000 the width would be 0.256 and is held at 1.
  for (const Case c : {Case{1000, 500, 256, 128}, Case{10, 10, 256, 256}, Case{1, 1000, 1, 256}}) {
    const auto added = ok(attachments::add_content(*runtime, kDraft, "p" + std::to_string(c.width) + ".png", "image",
                                                   png_of(c.width, c.height)));
    const std::string preview = ok(attachments::preview_image(*runtime, added.id));
    // The preview is read as PNG; the header gives its size and the decode below shows that the
    // pixels are there as well.
    const auto size = imaging::read_header(imaging::Format::png, preview);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, (imaging::Size{c.preview_width, c.preview_height}));
    EXPECT_TRUE(imaging::decode(imaging::Format::png, preview).has_value());
  }
  const auto jpeg = ok(attachments::add_content(*runtime, kDraft, "photo.jpg", "image", jpeg_of(6, 3)));
  // Unlike the preview, the full image keeps its stored type.
  const auto full = ok(attachments::read_image(*runtime, jpeg.id));
  EXPECT_EQ(full.mime, "image/jpeg");
  EXPECT_EQ(attachments::data_url(full.mime, "ab"), "data:image/jpeg;base64,YWI=");
}

TEST_F(AttachmentsTest, AStoredCopyChangedOnDiskIsNotPreviewed) {
  const auto added = ok(attachments::add_content(*runtime, kDraft, "photo.jpg", "image", jpeg_of(8, 8)));
  const fs::path stored = store([&](core::Store& s) { return ok(core::attachment_path(s, added.id)); });
  std::string bytes = jpeg_of(8, 8);
  // XOR with a nonzero value is sure to change the byte and leaves the length alone, so the size
  // cannot reveal the change.
  bytes[bytes.size() / 2] ^= 0x55;
  std::ofstream(stored, std::ios::binary | std::ios::trunc) << bytes;
  auto preview = attachments::preview_image(*runtime, added.id);
  ASSERT_FALSE(preview.has_value());
  EXPECT_EQ(preview.error(), "附件内容发生变化，请重新添加");
}

}  // namespace
}  // namespace kestrova::runtime

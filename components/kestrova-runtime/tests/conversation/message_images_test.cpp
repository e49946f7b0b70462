// Images that messages show by path: which paths are read, and what content
// passes as PNG, JPEG, WebP or SVG.

#include "kestrova/runtime/conversation/message_images.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "conversation_testing.hpp"
#include "image_testing.hpp"
#include "kestrova/base/base64.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using conversation_testing::ok;

// Checks which image paths a thread may show and which bytes count as an image. The fixture queues
// a run to get a real thread and working directory, and keeps a sibling area outside it for files
// that must not be reachable. Tests write files there and go through load_image, which takes the
// roots from the thread, or through read_allowed_image, where they pass the base directory and
// roots themselves. Content rules are tried directly on bytes with check_image_bytes, without a
// file.
class MessageImagesTest : public conversation_testing::ConversationTest {
 protected:
  MessageImagesTest() {
    const core::Run run = queued(request(std::nullopt));
    thread_id_ = run.thread_id;
    workdir_ = ok(thread_forks::thread_directories(*runtime, thread_id_));
    outside_ = runtime->config().profile_dir / "outside";
    fs::create_directories(workdir_ / "charts");
    fs::create_directories(outside_);
  }
  // Binary mode keeps image bytes unchanged, and the temporary stream is closed on return, so the
  // file can be read or resized at once.
  void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  // If the image loads after all, the failure is recorded and an empty string returned, since
  // error() may not be called on a result that holds a value.
  std::string refused(std::string_view path) {
    auto loaded = message_images::load_image(*runtime, thread_id_, path);
    EXPECT_FALSE(loaded.has_value()) << path;
    return loaded ? std::string() : loaded.error();
  }

  std::string thread_id_;
  fs::path workdir_;
  fs::path outside_;
};

TEST_F(MessageImagesTest, OnlyImagesInsideARootAreShown) {
  const std::string png = image_testing::png_of(4, 3);
  write(workdir_ / "charts" / "a.png", png);
  EXPECT_EQ(ok(message_images::load_image(*runtime, thread_id_, "charts/a.png")),
            "data:image/png;base64," + base::base64_encode(png));
  EXPECT_EQ(ok(message_images::load_image(*runtime, thread_id_, (workdir_ / "charts" / "a.png").string())),
            "data:image/png;base64," + base::base64_encode(png));

  // A valid PNG that exists, so the refusal can come from its place alone, not from its content.
  write(workdir_.parent_path() / "x.png", png);
  EXPECT_EQ(refused("../x.png"), "仅自动显示当前会话或项目目录中的图片");
  write(outside_ / "secret.png", png);
  // The link lies inside the working directory and its target outside: the root check has to
  // follow links, not compare the written path. The directory link below tries the same with a
  // link in the middle of the path.
  fs::create_symlink(outside_ / "secret.png", workdir_ / "charts" / "link.png");
  EXPECT_EQ(refused("charts/link.png"), "仅自动显示当前会话或项目目录中的图片");
  fs::create_directory_symlink(outside_, workdir_ / "escape");
  EXPECT_EQ(refused("escape/secret.png"), "仅自动显示当前会话或项目目录中的图片");

  EXPECT_EQ(refused("charts/missing.png"), "图片不存在或无法访问");
  EXPECT_EQ(refused("charts"), "请选择图片文件");
  // Neither file exists, yet the answer is not "missing": control characters are refused before
  // the lookup. The bytes C2 85 in the next case are U+0085, a control character beyond ASCII.
  EXPECT_EQ(refused("charts/a\x01.png"), "图片路径无效");
  EXPECT_EQ(refused("charts/a\xc2\x85.png"), "图片路径无效");
}

TEST(MessageImagePaths, NetworkAndDevicePathsAreRefusedBeforeAnyFileAccess) {
  // The working directory and the root do not exist: the refusal cannot come
  // from a file.
  const fs::path nowhere = "/nonexistent-kestrova-root";
  // Any two leading slashes count as a network path, in either direction or mixed, even with
  // nothing after them.
  for (const std::string path : {"\\\\srv\\x.png", "//srv/x.png", "\\/srv/x.png", "/\\srv/x.png", "//"}) {
    auto loaded = message_images::read_allowed_image(nowhere, {nowhere}, path);
    ASSERT_FALSE(loaded.has_value()) << path;
    EXPECT_EQ(loaded.error(), "不自动读取网络或设备路径图片") << path;
  }
  // With one leading slash the path passes that check and fails at the file lookup instead.
  auto single = message_images::read_allowed_image(nowhere, {nowhere}, "/srv/x.png");
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error(), "图片不存在或无法访问");
}

TEST_F(MessageImagesTest, ProjectFoldersAreRootsToo) {
  const fs::path project = runtime->config().profile_dir / "project";
  write(project / "fig.jpg", image_testing::jpeg_of(3, 3));
  const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
  write(project / "anim.gif", gif);
  // Relative paths start at the first argument, while access is decided by this list; the project
  // lies outside the working directory and is readable because it is listed.
  const std::vector<fs::path> roots = {project, workdir_};
  EXPECT_TRUE(ok(message_images::read_allowed_image(workdir_, roots, (project / "fig.jpg").string()))
                  .starts_with("data:image/jpeg;base64,"));
  auto gif_shown = message_images::read_allowed_image(workdir_, roots, (project / "anim.gif").string());
  ASSERT_FALSE(gif_shown.has_value());
  EXPECT_EQ(gif_shown.error(), "图片无效，仅支持不超过 4000 万像素的 PNG、JPEG、WebP");
}

TEST(MessageImageContent, SvgAndRasterChecks) {
  struct Case {
    std::string content;
    bool is_svg;
    std::string outcome;  // the MIME type, or the refusal
  };
  const std::string svg_head = "<svg xmlns=\"http://www.w3.org/2000/svg\">";
  const std::string svg_tail = "</svg>";
  // Exactly 1 MiB: the 40 bytes of head and 6 of tail leave 1048530 spaces. The row with one more
  // space is over the limit, so the limit itself is allowed.
  const std::string exact = svg_head + std::string(1048576 - svg_head.size() - svg_tail.size(), ' ') + svg_tail;
  const std::vector<Case> cases = {
      {exact, true, "image/svg+xml"},
      {exact + " ", true, "SVG 超过 1 MiB，请打开原文件查看"},
      {"<!DOCTYPE svg [<!ENTITY x \"y\">]>" + svg_head + svg_tail, true, "SVG 内容无效"},
      {"<SVG></SVG>", true, "SVG 内容无效"},
      {image_testing::png_of(2, 2), true, "SVG 编码无效"},
      {svg_head + svg_tail, false, "图片无效，仅支持不超过 4000 万像素的 PNG、JPEG、WebP"},
      {image_testing::webp_of(2, 2), false, "image/webp"},
  };
  // The flag, not the content, picks the checks: a PNG passed as SVG fails on its encoding, and an
  // SVG passed as a raster image is refused.
  for (const auto& c : cases) {
    auto checked = message_images::check_image_bytes(c.content, c.is_svg);
    EXPECT_EQ(checked ? *checked : checked.error(), c.outcome);
  }
}

TEST_F(MessageImagesTest, TheExtensionDecidesSvgInAnyCase) {
  write(workdir_ / "Chart.SVG", "<svg></svg>");
  EXPECT_EQ(ok(message_images::load_image(*runtime, thread_id_, "Chart.SVG")),
            "data:image/svg+xml;base64," + base::base64_encode("<svg></svg>"));
  write(workdir_ / "big.png", "");
  // One byte over 20 MiB (20 * 1024 * 1024 + 1), made by extending an empty file with zeros. Zeros
  // are no PNG either, so this message shows that size is checked before content.
  fs::resize_file(workdir_ / "big.png", 20971521);
  EXPECT_EQ(refused("big.png"), "图片超过 20 MiB，请打开原文件查看");
}

}  // namespace
}  // namespace kestrova::runtime

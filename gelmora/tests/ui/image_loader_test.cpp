// The image loader against the web stand-in: one request for two labels, the memory cache's
// budget, and every bad answer leaving the label as it was.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "UiTestSupport.h"
#include "standin/WebStandin.h"
#include "ui/General/Helper/ImageLoader.h"

using gelmora::ui::ImageLoader;
using gelmora::ui::test::waitFor;

namespace {

// Encodes a w-by-h picture filled with one colour as PNG bytes in memory, so the web server serves
// real, decodable images of a chosen size.
std::string png(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(QColor(251, 22, 88));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

class ImageLoaderTest : public ::testing::Test {
 protected:
  // Every path is registered before start(). Each bad file claims image/png, so only its content
  // can lead to rejection: plain text, the first half of a valid PNG, a body 10 bytes over
  // kMaxBytes, and a picture one pixel wider than kMaxSide.
  void SetUp() override {
    standin::WebStandin::addFile(web, "/a.png", png(4, 4), "image/png");
    standin::WebStandin::addFile(web, "/garbage.png", "not a picture at all", "image/png");
    const std::string good = png(4, 4);
    standin::WebStandin::addFile(web, "/truncated.png", good.substr(0, good.size() / 2),
                                 "image/png");
    standin::WebStandin::addFile(web, "/huge.png", std::string(ImageLoader::kMaxBytes + 10, 'x'),
                                 "image/png");
    standin::WebStandin::addFile(web, "/wide.png", png(ImageLoader::kMaxSide + 1, 1), "image/png");
    // 2048 x 1024 in 32 bits: 8 MiB decoded each, so two fill the memory budget.
    for (const char* big : {"/big1.png", "/big2.png", "/big3.png"})
      standin::WebStandin::addFile(web, big, png(2048, 1024), "image/png");
    ASSERT_TRUE(web.start());
  }
  // Prefixes the server's base address, so it is only meaningful after start() has succeeded in
  // SetUp.
  QString url(const char* path) { return QString::fromStdString(web.baseUrl() + path); }

  standin::HttpStandin web;
  ImageLoader loader;
};

// Both labels ask for the same address before any answer arrives, and the server must see a single
// request. Label c is checked right after setImage with no wait, so it must be filled at once from
// memory, and loader.requestCount() stays at 1.
TEST_F(ImageLoaderTest, TwoLabelsOneRequest) {
  QLabel a, b;
  a.resize(8, 8);
  loader.setImage(&a, url("/a.png"));
  loader.setImage(&b, url("/a.png"));
  ASSERT_TRUE(waitFor([&] { return !a.pixmap().isNull() && !b.pixmap().isNull(); }));
  EXPECT_EQ(web.requestCount(), 1u);
  // Label a was resized to 8x8, so the 4x4 picture is expected scaled up to the label's size.
  EXPECT_EQ(a.pixmap().size(), QSize(8, 8));
  QLabel c;  // from memory afterwards
  loader.setImage(&c, url("/a.png"));
  EXPECT_FALSE(c.pixmap().isNull());
  EXPECT_EQ(loader.requestCount(), 1);
}

// Each load waits for its own callback by comparing loaded with its value before the call, so the
// loads run strictly one after another.
TEST_F(ImageLoaderTest, MemoryKeepsTheLatestPicturesWithinItsBudget) {
  QObject context;
  int loaded = 0;
  auto load = [&](const char* path) {
    const int before = loaded;
    loader.load(url(path), &context, [&](const QImage&) { ++loaded; });
    return waitFor([&] { return loaded == before + 1; });
  };
  for (const char* path : {"/a.png", "/big1.png", "/big2.png", "/big3.png"})
    ASSERT_TRUE(load(path)) << path;
  EXPECT_EQ(loader.requestCount(), 4);
  // The latest come from memory; the oldest were let go and are fetched again.
  ASSERT_TRUE(load("/big3.png"));
  EXPECT_EQ(loader.requestCount(), 4);
  ASSERT_TRUE(load("/big1.png"));
  EXPECT_EQ(loader.requestCount(), 5);
}

// For each bad path the test waits until the request reaches the server and then gives the answer
// 100 ms. Comparing cacheKey shows the label still holds the very same pixmap, not just one with
// equal pixels.
TEST_F(ImageLoaderTest, BadAnswersLeaveTheLabelAlone) {
  const QPixmap before = QPixmap::fromImage(QImage(2, 2, QImage::Format_RGB32));
  for (const char* path :
       {"/missing.png", "/garbage.png", "/truncated.png", "/huge.png", "/wide.png"}) {
    SCOPED_TRACE(path);
    QLabel label;
    label.setPixmap(before);
    const size_t sent = web.requestCount();
    loader.setImage(&label, url(path));
    ASSERT_TRUE(web.waitForRequests(sent + 1));
    QTest::qWait(100);  // the answer is handled
    EXPECT_EQ(label.pixmap().cacheKey(), before.cacheKey());
  }
  // Not http/https: never requested.
  QLabel label;
  const size_t sent = web.requestCount();
  // None of these is an http or https address with a host. The server count must not move, and the
  // label, which never had a pixmap, stays empty.
  for (const char* bad : {"file:///etc/passwd", "ftp://127.0.0.1/a.png", "", "http://"})
    loader.setImage(&label, bad);
  QTest::qWait(50);
  EXPECT_EQ(web.requestCount(), sent);
  EXPECT_TRUE(label.pixmap().isNull());
}

// The server holds the answer, so the label is deleted while its request is in flight. After
// release, a new label for the same address must still get the picture.
TEST_F(ImageLoaderTest, LabelDeletedFirst) {
  web.setHold(true);
  auto* label = new QLabel;
  loader.setImage(label, url("/a.png"));
  ASSERT_TRUE(web.waitForHeld(1));
  delete label;
  web.release();
  QLabel later;
  loader.setImage(&later, url("/a.png"));  // shares the request in flight or the cache
  ASSERT_TRUE(waitFor([&] { return !later.pixmap().isNull(); }));
}

}  // namespace

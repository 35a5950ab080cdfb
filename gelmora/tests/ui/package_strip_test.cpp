// The package strip against the account and web stand-ins: value lines, pictures by slot,
// clearing, newest answer only, and the upgrade button.
#include <functional>

#include "AccelerateTestSupport.h"
#include "JolvexAPI/JolvexAPI.h"
#include "platform/reactive/Subject.h"
#include "standin/AccountServer.h"
#include "standin/WebStandin.h"
#include "ui/General/Helper/ImageLoader.h"
#include "ui/Kit/TsFlatButton.h"
#include "ui/Sections/Accelerate/TsAccelerateTopView.h"

using gelmora::ui::test::waitFor;
using nlohmann::json;

namespace {

// Path of the package request; sent() counts recorded requests to it, so fetch can tell when a new
// one has gone out.
constexpr const char* kPath = "/q5client/package/privilege";

// Builds a package answer with `images` entries whose paths match the files SetUp serves, e.g.
// answer(2) lists /img/0.png as P0 and /img/1.png as P1; the limits are fixed, so a test can
// expect "1" on the third value line.
json answer(int images, const char* flow = "100G") {
  json list = json::array();
  for (int i = 0; i < images; ++i)
    list.push_back(
        {{"image", "/img/" + std::to_string(i) + ".png"}, {"name", "P" + std::to_string(i)}});
  return {{"flow_size", flow}, {"mobile_limit", "2"}, {"desktop_limit", "1"}, {"images", list}};
}

class PackageStripTest : public AccelerateFixture {
 protected:
  // The account server is started and set as the domain before sign-in and before the strip is
  // built, so the strip's requests reach it; eight pictures are served, more than the strip shows.
  void SetUp() override {
    AccelerateFixture::SetUp();
    ASSERT_TRUE(account.start());
    set_JVXDomain(account.host());
    for (int i = 0; i < 8; ++i)
      standin::WebStandin::addFile(web, "/img/" + std::to_string(i) + ".png",
                                   standin::WebStandin::samplePng(), "image/png");
    ASSERT_TRUE(web.start());
    // product_id 42 is what the first test expects back as the request's package_id.
    signIn({{"uid", 5}, {"product_id", 42}});
    TsAccelerateTopDependencies d;
    d.user = user.get();
    // The domain is read through a lambda, so the strip asks for it whenever it needs it; pictures
    // come from the web server.
    d.webDomain = [this] { return web.hostPort(); };
    d.images = &images;
    strip = std::make_unique<TsAccelerateTopView>(d);
    strip->resize(770, 110);
  }
  void TearDown() override {
    // The strip is released first, before the server it talks to stops.
    strip.reset();
    account.stop();
    AccelerateFixture::TearDown();
  }
  size_t sent() {
    size_t n = 0;
    // The comparison adds 0 or 1 for each recorded request.
    for (auto& r : account.requests()) n += r.path == kPath;
    return n;
  }
  // Asks for the package with `payload` as the answer, and waits until `applied` shows the strip
  // took it.
  void fetch(json payload, const std::function<bool()>& applied) {
    // The payload is scripted and the count taken before asking, so the wait sees this request and
    // not an earlier one.
    account.scriptPayloads(kPath, {payload});
    const size_t before = sent();
    strip->getPackageInfo();
    ASSERT_TRUE(waitFor([&] { return sent() > before; }));
    // A request going out does not mean the strip has applied the answer, hence the second wait on
    // `applied`.
    ASSERT_TRUE(waitFor(applied));
  }
  std::function<bool()> showsFlow(const char* flow) {
    // `flow` is captured as a pointer, so it must outlive the returned predicate; the callers pass
    // literals.
    return [this, flow] { return strip->rightTFArr()[0]->text() == flow; };
  }
  int pictures() {
    int n = 0;
    // A slot counts only once its picture has loaded; an empty pixmap adds 0.
    for (auto* l : strip->imageViewArr()) n += !l->pixmap().isNull();
    return n;
  }

  standin::account::AccountServer account;
  standin::HttpStandin web;
  // The strip holds this loader by pointer; as a member declared before `strip`, it is destroyed
  // after it.
  gelmora::ui::ImageLoader images;
  std::unique_ptr<TsAccelerateTopView> strip;
};

TEST_F(PackageStripTest, SlotsFollowTheNewestAnswer) {
  fetch(answer(0), showsFlow("100G"));
  // 42 is the product_id given at sign-in in SetUp.
  EXPECT_EQ(account.lastRequest()->info->at("package_id"), 42);
  EXPECT_EQ(strip->rightTFArr()[2]->text(), "1");
  EXPECT_EQ(pictures(), 0);

  fetch(answer(8), [&] { return strip->tfArr()[5]->text() == "P5"; });
  // Pictures load after the names are set, so they get their own wait; 8 entries fill only 6
  // slots.
  ASSERT_TRUE(waitFor([&] { return pictures() == 6; }));

  fetch(answer(3, "5G"), showsFlow("5G"));  // a smaller answer clears the slots it does not reach
  EXPECT_TRUE(waitFor([&] { return pictures() == 3; })) << pictures();
  EXPECT_EQ(strip->tfArr()[3]->text(), "");
  EXPECT_TRUE(strip->imageURLs()[3].isEmpty());

  // Entries without an image or with another host's address leave their picture empty.
  fetch({{"images", {{{"name", "none"}}, {{"image", "@evil.example/x.png"}, {"name", "x"}}}}},
        [&] { return strip->tfArr()[0]->text() == "none"; });
  // This reads the count at once, without waiting, once the first name has shown.
  EXPECT_EQ(pictures(), 0);
  EXPECT_TRUE(strip->imageURLs()[1].isEmpty());
}

TEST_F(PackageStripTest, AnOlderAnswerNeverOverwritesANewerOne) {
  // Answers arriving in reverse order: the older one is dropped.
  std::vector<platform::reactive::Subject<json>> answers(3);
  size_t asked = 0;
  TsAccelerateTopDependencies d;
  d.user = user.get();
  d.webDomain = [this] { return web.hostPort(); };
  d.images = &images;
  // Each getPackageInfo call takes the next subject in turn, so answers[0] answers the first call;
  // the optional argument is ignored.
  d.fetch = [&](std::optional<int64_t>) { return answers[asked++].signal(); };
  strip = std::make_unique<TsAccelerateTopView>(d);
  strip->getPackageInfo();
  strip->getPackageInfo();
  // The newer answer arrives first; the older one sent after it must leave "new" in place.
  answers[1].sendNext(answer(2, "new"));
  answers[0].sendNext(answer(1, "old"));
  EXPECT_EQ(strip->rightTFArr()[0]->text(), "new");

  // A strip released before its answer arrives drops it.
  strip->getPackageInfo();
  strip.reset();
  // Nothing is checked afterwards: the answer reaches a subject whose strip has already been
  // destroyed.
  answers[2].sendNext(answer(1, "late"));
}

TEST_F(PackageStripTest, UpgradePostsTheTopUpNotification) {
  int posted = 0;
  auto& center = platform::notifications::NotificationCenter::defaultCenter();
  center.addObserver(this, TsUserCenterTopupNotification,
                     [&](const platform::notifications::Notification&) { ++posted; });
  strip->upgradeButton()->click();
  // The observer is removed before the check, so the default center keeps no callback into this
  // test's locals.
  center.removeObserver(this);
  EXPECT_EQ(posted, 1);
}

}  // namespace

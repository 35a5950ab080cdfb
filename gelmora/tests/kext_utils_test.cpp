// Loading, unloading and presence of the filter through a fake loader (records its arguments,
// starts tamseld-sim or does nothing) and the real presence tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "KextSimFixture.h"
#include "gelmora/Service/Tools/Utils.h"

namespace {

class KextUtilsTest : public KextSimFixture {
 protected:
  void SetUp() override {
    KextSimFixture::SetUp();
    Utils::setKextstatPath(TAMSELSTAT_PATH);
    Utils::setKextPath("/opt/filter/tamseld");
  }
  void TearDown() override {
    Utils::unloadKEXT();
    KextSimFixture::TearDown();
  }
  // mode "start": load starts the filter, unload stops it; "none": does nothing.
  void fakeLoader(const std::string& mode) { WriteFakeLoader("$*", mode == "start"); }
  std::string calls() { return LoaderCalls(); }
};

TEST_F(KextUtilsTest, LoadAndUnloadDecidePresence) {
  fakeLoader("start");
  EXPECT_FALSE(Utils::existKEXT());
  Utils::loakKEXT();
  EXPECT_TRUE(Utils::existKEXT());
  Utils::unloadKEXT();
  EXPECT_FALSE(Utils::existKEXT());
  EXPECT_EQ(calls(), "load /opt/filter/tamseld;unload --if-mine;");
}

TEST_F(KextUtilsTest, LoaderThatDoesNothingOrIsMissing) {
  fakeLoader("none");
  Utils::loakKEXT();
  EXPECT_FALSE(Utils::existKEXT());
  EXPECT_EQ(calls(), "load /opt/filter/tamseld;");
  Utils::setZandrelPath(run_ + "/missing");
  Utils::loakKEXT();  // returns normally
  // A presence tool that cannot run tells nothing, and nothing is taken for loaded.
  fakeLoader("start");
  Utils::setZandrelPath(run_ + "/zandrel");
  Utils::loakKEXT();
  Utils::setKextstatPath(run_ + "/missing");
  EXPECT_FALSE(Utils::existKEXT());
}

// The simulator publishes its control well after its admin socket and the started filter: the
// loader still returns only once the control answers, so the presence check that follows it
// finds the filter on every run, not only when the gap happened to be short.
TEST_F(KextUtilsTest, LoadReturnsOnlyOnceTheFilterAnswers) {
  fakeLoader("start");
  ::setenv("TAMSELD_SIM_CONTROL_DELAY_MS", "400", 1);
  Utils::loakKEXT();
  ::unsetenv("TAMSELD_SIM_CONTROL_DELAY_MS");
  EXPECT_TRUE(Utils::existKEXT());
  std::string control;
  EXPECT_EQ(platform::kctl::resolve(tamsel::abi::kControlName, &control), 0);
  Utils::unloadKEXT();
  EXPECT_FALSE(Utils::existKEXT());
  EXPECT_EQ(calls(), "load /opt/filter/tamseld;unload --if-mine;");
}

// The way out unloads the filter only when this process loaded it and nothing unloaded it since,
// once, and always asks the loader for an unload "only if it serves me".
TEST_F(KextUtilsTest, TheWayOutUnloadsOnlyTheFilterLoadedHere) {
  fakeLoader("start");
  Utils::unloadKEXT();  // whatever an earlier test left
  EXPECT_FALSE(Utils::unloadKEXTLoadedHere());
  Utils::loakKEXT();
  Utils::unloadKEXT();  // a stop's own unload
  EXPECT_FALSE(Utils::unloadKEXTLoadedHere());
  Utils::loakKEXT();
  ASSERT_TRUE(Utils::existKEXT());
  EXPECT_TRUE(Utils::unloadKEXTLoadedHere());
  EXPECT_FALSE(Utils::existKEXT());
  EXPECT_FALSE(Utils::unloadKEXTLoadedHere());
  const std::string load = "load /opt/filter/tamseld;", unload = "unload --if-mine;";
  EXPECT_EQ(calls(), unload + load + unload + load + unload);
}

// The loader decides whose filter it is, under its lock; the way out reports what it answered:
// "unloaded" (true) only when it did.
TEST_F(KextUtilsTest, TheWayOutTellsARefusedUnloadAsSuch) {
  const std::string path = run_ + "/zandrel";
  std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> '" << run_ << "/loader-calls'\n"
                      << "[ \"$1\" = unload ] && exit 1\nexit 0\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  Utils::setZandrelPath(path);
  Utils::loakKEXT();
  EXPECT_FALSE(Utils::unloadKEXTLoadedHere());
  EXPECT_FALSE(Utils::unloadKEXTLoadedHere());  // asked once only
  EXPECT_FALSE(Utils::unloadKEXT());
  EXPECT_EQ(calls(), "load /opt/filter/tamseld;unload --if-mine;unload --if-mine;");
}

// A refused unload keeps the filter this process loaded its own, unless the loader said it
// serves another user now: refused while in use (the process's own connection not yet seen
// closed), the way out's last unload asks again and stops it; left to another user, it is not
// asked for again.
TEST_F(KextUtilsTest, ARefusedUnloadLeavesTheLastUnloadToRunAgain) {
  struct Case {
    const char* answer;  // the real loader's message
    bool askedAgain;
  };
  for (const Case& k :
       {Case{"zandrel: tamseld is in use", true}, Case{"zandrel: tamseld did not end", true},
        Case{"zandrel: tamseld serves uid 1000, not the caller: left loaded", false},
        Case{"zandrel: tamseld is owned by another user", false}}) {
    SCOPED_TRACE(k.answer);
    fakeLoader("start");
    std::filesystem::remove(run_ + "/loader-calls");
    Utils::loakKEXT();
    ASSERT_TRUE(Utils::existKEXT());
    std::ofstream(run_ + "/unload-answers") << k.answer << "\n";
    EXPECT_FALSE(Utils::unloadKEXT());  // a stop's own unload, refused
    EXPECT_TRUE(Utils::existKEXT());
    EXPECT_EQ(Utils::unloadKEXTLoadedHere(), k.askedAgain);
    EXPECT_EQ(Utils::existKEXT(), !k.askedAgain);
    const std::string load = "load /opt/filter/tamseld;", unload = "unload --if-mine;";
    EXPECT_EQ(calls(), load + unload + (k.askedAgain ? unload : ""));
    Utils::unloadKEXT();  // another user's, in this test this process's own
  }
}

// The filter behind a control socket serves the user the socket belongs to.
TEST_F(KextUtilsTest, FilterServesTheUserItsControlBelongsTo) {
  fakeLoader("start");
  Utils::loakKEXT();
  ASSERT_TRUE(Utils::existKEXT());
  const std::string control = platform::kctl::wire::socket_path(run_, tamsel::abi::kControlName);
  EXPECT_TRUE(Utils::filterServesThisUser(control));
  EXPECT_FALSE(Utils::filterServesThisUser(run_ + "/loader-calls"));  // no socket
  EXPECT_FALSE(Utils::filterServesThisUser(run_ + "/missing"));
  if (::geteuid() != 0) return;  // only root can hand the socket to another user
  ASSERT_EQ(::lchown(control.c_str(), 65534, 65534), 0) << control;
  EXPECT_FALSE(Utils::filterServesThisUser(control));
}

}  // namespace

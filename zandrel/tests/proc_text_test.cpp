// The loader's parsers of the kernel's tables and of the daemon's reason: whole lines or nothing.
#include "proc_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zandrel {
namespace {

const char kControllers[] =
    "#subsys_name\thierarchy\tnum_cgroups\tenabled\n"
    "cpuset\t3\t1\t1\ncpu\t1\t1\t1\ncpuacct\t1\t1\t1\nmemory\t4\t54\t1\n"
    "net_cls\t0\t1\t1\npids\t8\t1\t1\n";

std::vector<Controller> controllers() {
  std::vector<Controller> out;
  std::string why;
  EXPECT_TRUE(parse_controllers(kControllers, &out, &why)) << why;
  return out;
}

TEST(ProcText, CgroupLinesTakeOnlyWholeLinesOfListedControllers) {
  const std::string long_path = "/" + std::string(4000, 'a') + ":net_cls:";
  struct Case {
    std::string text;
    bool ok;
    size_t lines;
  } cases[] = {
      {"0::/\n", true, 1},
      {"1:cpu,cpuacct:/user.slice\n4:memory:/a:b\n0::/x\n", true, 3},
      {"9:name=systemd:/\n3:cpuset:/\n", true, 2},
      // A path may hold colons: the third field runs to the end of its line.
      {"4:memory:" + long_path + "\n0::/\n", true, 2},
      {"", false, 0},
      {"0::/", false, 0},                 // cut short: no newline at the end
      {"0::/\n:net_cls:\n", false, 0},    // a piece of a line taken for one
      {"0::/\n1:net_cls:/\n", false, 0},  // net_cls is on no v1 hierarchy
      {"4:cpu:/\n", false, 0},            // cpu is hierarchy 1's
      {"1:none,name=zz:/\n", false, 0},   // "none" is no controller
      {"1:name=a b:/\n", false, 0},       // not a name the kernel allows
      {"0:cpu:/\n", false, 0},            // hierarchy 0 has no names
      {"1::/\n", false, 0},               // a v1 line with none
      {"x:cpu:/\n", false, 0},
      {"01:cpu:/\n", false, 0},
      {"1:cpu:relative\n", false, 0},
      {"0::/\n0::/\n", false, 0},  // a hierarchy twice
      {std::string("0::/a\0b\n", 8), false, 0},
  };
  const auto table = controllers();
  for (const auto& c : cases) {
    std::vector<CgroupLine> lines;
    std::string why;
    EXPECT_EQ(parse_cgroup_lines(c.text, table, &lines, &why), c.ok) << c.text.substr(0, 60);
    if (c.ok) EXPECT_EQ(lines.size(), c.lines);
    if (!c.ok) EXPECT_FALSE(why.empty());
  }
  std::vector<CgroupLine> lines;
  std::string why;
  ASSERT_TRUE(
      parse_cgroup_lines("4:memory:" + long_path + "\n1:cpuacct,cpu:/\n", table, &lines, &why));
  EXPECT_EQ(lines[0].id, 4u);
  EXPECT_EQ(lines[0].names, std::vector<std::string>{"memory"});
  EXPECT_EQ(lines[0].path, long_path);
  EXPECT_EQ(lines[1].names, (std::vector<std::string>{"cpuacct", "cpu"}));
}

TEST(ProcText, ControllerTableIsStrict) {
  std::vector<Controller> out;
  std::string why;
  EXPECT_FALSE(parse_controllers("cpu\t1\t1\n", &out, &why));
  EXPECT_FALSE(parse_controllers("cpu\t1\t1\t1", &out, &why));
  EXPECT_FALSE(parse_controllers("cpu\t-1\t1\t1\n", &out, &why));
  EXPECT_FALSE(parse_controllers("\t1\t1\t1\n", &out, &why));
}

TEST(ProcText, MountinfoTakesWholeLinesWithTheirSeparator) {
  const std::string cgroup =
      "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime shared:7 - cgroup cgroup rw,cpu,cpuacct\n";
  std::vector<MountLine> mounts;
  std::string why;
  ASSERT_TRUE(parse_mountinfo(cgroup + "41 31 0:38 /a\\040b /x\\134y rw - cgroup2 cgroup2 rw\n" +
                                  "50 22 0:40 / /m rw - tmpfs  rw\n",
                              &mounts, &why))
      << why;
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].point, "/sys/fs/cgroup/cpu");
  EXPECT_EQ(mounts[0].type, "cgroup");
  EXPECT_EQ(mounts[0].super_options, "rw,cpu,cpuacct");
  EXPECT_EQ(mounts[1].root, "/a b");
  EXPECT_EQ(mounts[1].point, "/x\\y");
  EXPECT_EQ(mounts[2].source, "");  // an empty source is two spaces
  for (const std::string& bad : {
           cgroup.substr(0, cgroup.size() - 1),  // cut short
           std::string("x/sys/fs/cgroup/cpu rw,relatime shared:7 - cgroup cgroup rw,net_cls\n"),
           std::string("32 31 0:29 / /p rw - cgroup cgroup\n"),            // no super options
           std::string("32 31 0:29 / /p rw - cgroup cgroup rw x\n"),       // one field too many
           std::string("32 31 0:29 / /p rw shared:1 cgroup cgroup rw\n"),  // no "-"
       }) {
    mounts.clear();
    EXPECT_FALSE(parse_mountinfo(bad, &mounts, &why)) << bad;
  }
}

TEST(ProcText, ReasonKeepsTextAndDropsEveryControl) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"start failed: Device or resource busy", "start failed: Device or resource busy"},
      {"a\nb\tc\x1b[2Jd\x7f", "a b c [2Jd "},
      {"csi\x9b"
       "31m",
       "csi 31m"},  // C1 as a byte
      {"csi\xc2\x9b"
       "31m",
       "csi  31m"},  // C1 as UTF-8 (U+009B)
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", "         "},  // overlong, surrogate, too high
      {"cut \xe2\x9c", "cut   "},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_line(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zandrel

// The loader's parsers of the kernel's cgroup and mount tables (a user writes group names and
// mount points into them) and its filter of the daemon's start reason: any input is taken whole
// or refused, and what is taken holds what the loader relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "proc_text.h"

namespace {

constexpr char kControllers[] = "cpu\t1\t1\t1\nmemory\t4\t2\t1\nnet_cls\t0\t1\t1\n";

bool printable(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string why;
  switch (data[0] % 4) {
    case 0: {
      std::vector<zandrel::Controller> table;
      if (!zandrel::parse_controllers(kControllers, &table, &why)) std::abort();
      std::vector<zandrel::CgroupLine> lines;
      if (!zandrel::parse_cgroup_lines(text, table, &lines, &why)) break;
      // Taken lines give the text back: nothing of it was dropped or made up.
      std::string again;
      for (const auto& l : lines) {
        if (l.path.empty() || l.path[0] != '/' || (l.id == 0) != l.names.empty()) std::abort();
        again += std::to_string(l.id) + ":";
        for (size_t i = 0; i < l.names.size(); ++i) again += (i ? "," : "") + l.names[i];
        again += ":" + l.path + "\n";
      }
      if (again != text) std::abort();
      break;
    }
    case 1: {
      std::vector<zandrel::Controller> table;
      zandrel::parse_controllers(text, &table, &why);
      break;
    }
    case 2: {
      std::vector<zandrel::MountLine> mounts;
      if (!zandrel::parse_mountinfo(text, &mounts, &why)) break;
      for (const auto& m : mounts)
        if (m.type.empty() || m.type.find(' ') != std::string::npos ||
            m.super_options.find(' ') != std::string::npos)
          std::abort();
      break;
    }
    default:
      if (!printable(zandrel::printable_line(text))) std::abort();
      break;
  }
  return 0;
}

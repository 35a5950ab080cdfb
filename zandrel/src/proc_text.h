// The texts the loader reads from outside, each parsed whole and strictly: the kernel's cgroup and
// mount tables (a user writes into them: its group names, its mount points) and the daemon's start
// reason (shown on the caller's terminal). A table that does not parse is not read at all: nothing
// of a line cut short or made up is ever acted on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zandrel {

// One line of /proc/<pid>/cgroup: "id:names:path", id 0 the v2 hierarchy (no names).
struct CgroupLine {
  unsigned id = 0;
  std::vector<std::string> names;  // v1: its controllers and "name=..." ("freezer", "name=systemd")
  std::string path;                // relative to the reader's cgroup namespace
};

// One line of /proc/cgroups: a controller and the v1 hierarchy it is on (0: none, or the v2 one).
struct Controller {
  std::string name;
  unsigned hierarchy = 0;
};

// One line of /proc/<pid>/mountinfo, its path fields unescaped.
struct MountLine {
  std::string root;           // the folder of the file system the mount shows
  std::string point;          // where
  std::string mount_options;  // "rw,nosuid,..."
  std::string type;           // "cgroup", "cgroup2", ...
  std::string source;
  std::string super_options;  // cgroup v1: "rw,cpu,cpuacct", "rw,name=systemd"
};

// /proc/cgroups whole; false (and *why) unless every line is "name<TAB>id<TAB>count<TAB>enabled"
// after the header.
bool parse_controllers(std::string_view text, std::vector<Controller>* out, std::string* why);

// /proc/<pid>/cgroup whole, checked against /proc/cgroups: false (and *why) unless every line is
// "id:names:path" with a numeric id, ends with a newline, names no hierarchy twice, and each name
// of a v1 line is a controller `controllers` lists on that hierarchy id, or "name=" with a name
// the kernel allows; a v2 line ("0::path") names none. A path may hold colons.
bool parse_cgroup_lines(std::string_view text, const std::vector<Controller>& controllers,
                        std::vector<CgroupLine>* out, std::string* why);

// /proc/<pid>/mountinfo whole: false (and *why) unless every line has its six fields, optional
// fields ended by "-", then exactly type, source and super options, and ends with a newline.
bool parse_mountinfo(std::string_view text, std::vector<MountLine>* out, std::string* why);

// The daemon's reason for a failed start as one line for the caller's terminal: valid UTF-8 with
// no control character (C0, DEL, C1 as a byte or as U+0080-U+009F); each byte of anything else
// becomes a space.
std::string printable_line(std::string_view text);

}  // namespace zandrel

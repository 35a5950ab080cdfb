#include "cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"

namespace zandrel {

namespace {

constexpr char kGroup[] = "tamseld";

// Root's stop (see leave_caller_cgroup): what would refuse is noted, and it goes on.
bool g_stop_only = false;
// Set once a stop went on from a group the caller may write (or one not visible).
bool g_in_callers_reach = false;

// The inode number the kernel gives the initial cgroup namespace (fixed since cgroup namespaces
// came, 4.6); every other namespace's is allocated above 0xF0000000.
constexpr ino_t kInitialCgroupNamespace = 0xEFFFFFFBU;

// This process is in the initial cgroup namespace, where a mount's "/" is the hierarchy's root.
// In any other, "/" is whatever group the namespace was made in (a group delegated to the caller,
// say), and nothing above it shows. Told by the namespace's own inode, not by comparing with pid
// 1's: pid 1 may be a container's init in the container's namespace, and its namespace link may
// not be readable even to root. Anything else unsure counts as not initial.
bool in_initial_cgroup_namespace() {
  struct stat st;
  // Missing too: a /proc masked in part is no proof of a kernel without cgroup namespaces.
  if (::stat("/proc/self/ns/cgroup", &st) != 0) return false;
  struct statfs fs;
  return ::statfs("/proc/self/ns/cgroup", &fs) == 0 && fs.f_type == NSFS_MAGIC &&
         st.st_ino == kInitialCgroupNamespace;
}

// A cgroup hierarchy as this process sees it: the v2 one, or a v1 one with its controllers. Seen
// whole through a mount of its root, or only in part: through a mount of one of its groups, or
// from a cgroup namespace other than the initial one (`root` is then relative to its top).
struct Hierarchy {
  std::string point;
  std::string root = "/";  // the group the mount shows at `point`
  bool v2 = false;
  std::vector<std::string> controllers;  // v1: "freezer", "cpu", "name=systemd", ...
  bool initial_namespace = true;
  std::string label;  // what messages call it: `point`, unless mounted privately
  bool whole() const { return root == "/" && initial_namespace; }
  const std::string& name() const { return label.empty() ? point : label; }
};

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= text.size()) {
    size_t at = text.find(sep, from);
    if (at == std::string::npos) at = text.size();
    if (at > from) out.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  return out;
}

// A path field of mountinfo, whose space, tab, newline and backslash come as octal escapes.
std::string unescape(const char* field) {
  std::string out;
  for (const char* p = field; *p; ++p) {
    if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' &&
        p[3] <= '7') {
      out += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
      p += 3;
    } else {
      out += *p;
    }
  }
  return out;
}

// The cgroup hierarchies as this process sees them, each once, read from our own mount table: a
// caller cannot give a set-user-id program mounts of its own. Where v1 controller hierarchies
// are mounted beside the v2 one (a hybrid layout), each can freeze or limit its members too. A
// hierarchy mounted whole is taken through that mount (one not mounted read-only first); one only
// mounted in part is kept too, so that it is checked rather than forgotten.
// False when the mount table cannot be read.
bool hierarchies(bool initial_namespace, std::vector<Hierarchy>* out) {
  std::vector<Hierarchy>& found = *out;
  std::vector<bool> read_only;
  std::FILE* f = std::fopen("/proc/self/mountinfo", "re");
  if (!f) return false;
  char line[8192];
  while (std::fgets(line, sizeof line, f)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    char root[2048], point[2048], mount_options[1024];
    if (std::sscanf(line, "%*s %*s %*s %2047s %2047s %1023s", root, point, mount_options) != 3)
      continue;
    const char* sep = std::strstr(line, " - ");
    if (!sep) continue;
    char type[32], source[1024], options[2048];
    if (std::sscanf(sep + 3, "%31s %1023s %2047s", type, source, options) != 3) continue;
    Hierarchy h;
    h.point = unescape(point);
    h.root = unescape(root);
    h.initial_namespace = initial_namespace;
    h.v2 = std::strcmp(type, "cgroup2") == 0;
    if (!h.v2 && std::strcmp(type, "cgroup") != 0) continue;
    if (!h.v2) {
      for (const auto& o : split(options, ','))
        if (o != "rw" && o != "ro" && o.rfind("release_agent=", 0) != 0 && o != "noprefix" &&
            o != "clone_children" && o != "xattr" && o != "cpuset_v2_mode" && o != "none" &&
            o != "favordynmods")
          h.controllers.push_back(o);
      std::sort(h.controllers.begin(), h.controllers.end());
    }
    auto opts = split(mount_options, ',');
    bool ro = std::find(opts.begin(), opts.end(), "ro") != opts.end();
    // The better mount of a hierarchy seen before replaces it: whole over part (from a cgroup
    // namespace: one of its top over one of a group below), writable over not.
    auto rank = [](const Hierarchy& x, bool x_ro) {
      return (x.root == "/" ? 2 : 0) + (x_ro ? 0 : 1);
    };
    size_t i = 0;
    while (i < found.size() && !(found[i].v2 == h.v2 && found[i].controllers == h.controllers)) ++i;
    if (i == found.size()) {
      found.push_back(std::move(h));
      read_only.push_back(ro);
    } else if (rank(h, ro) > rank(found[i], read_only[i])) {
      found[i] = std::move(h);
      read_only[i] = ro;
    }
  }
  bool read = !std::ferror(f);
  std::fclose(f);
  return read;
}

// A group this process is in, as /proc/self/cgroup lists them: one line a hierarchy the kernel
// has, mounted here or not ("0::path" the v2 one, "id:controllers:path" a v1 one).
struct Membership {
  bool v2 = false;
  std::vector<std::string> names;  // v1: its controllers ("freezer", "name=systemd", ...)
  std::string path;                // relative to this process's cgroup namespace
  bool in(const Hierarchy& h) const {
    if (h.v2 != v2 || (!v2 && names.empty())) return false;
    for (const auto& n : names)
      if (std::find(h.controllers.begin(), h.controllers.end(), n) == h.controllers.end())
        return false;
    return true;
  }
  std::string what() const {
    std::string out = v2 ? "cgroup v2 hierarchy" : "cgroup v1 hierarchy ";
    for (size_t i = 0; !v2 && i < names.size(); ++i) out += (i ? "," : "") + names[i];
    return out;
  }
};

// False when the list cannot be read.
bool memberships(std::vector<Membership>* out) {
  std::FILE* f = std::fopen("/proc/self/cgroup", "re");
  if (!f) return false;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    size_t a = text.find(':');
    size_t b = a == std::string::npos ? a : text.find(':', a + 1);
    if (b == std::string::npos) continue;
    Membership m;
    m.v2 = text.compare(0, b + 1, "0::") == 0;
    m.names = split(text.substr(a + 1, b - a - 1), ',');
    m.path = text.substr(b + 1);
    out->push_back(std::move(m));
  }
  bool read = !std::ferror(f);
  std::fclose(f);
  return read;
}

// This process's group in `h` (still the caller's), from /proc/self/cgroup; empty when not found.
std::string own_group(const Hierarchy& h) {
  std::vector<Membership> all;
  memberships(&all);
  for (const auto& m : all)
    if (m.in(h)) return m.path;
  return "";
}

// Every file of the cgroup is root's and writable by root alone, as the kernel makes them for
// root's mkdir; one chowned since (delegated) would let its owner reach the daemon.
bool only_root_writes(int dir) {
  struct stat st;
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || !root_safe(st)) return false;
  int copy = ::dup(dir);
  if (copy < 0) return false;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return false;
  }
  bool ok = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !root_safe(st)) {
      ok = false;
      break;
    }
  }
  ::closedir(d);
  return ok;
}

// Every group from the hierarchy's root down to `group`, as far as this mount shows them, is
// root's alone: the caller can neither freeze nor limit the group we stay in (nor one above it).
// False too when the mount does not show the caller's group at all.
bool caller_cannot_write(const Hierarchy& h, const std::string& group) {
  if (group.empty() || group[0] != '/') return false;
  std::string below = group;  // the caller's group below the group the mount shows
  if (h.root != "/") {
    if (group.compare(0, h.root.size(), h.root) != 0 ||
        (group.size() > h.root.size() && group[h.root.size()] != '/'))
      return false;
    below = group.substr(h.root.size());
  }
  int dir = ::open(h.point.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A group the mount shows at its top is a group like any other (the hierarchy's root is not).
  if (dir >= 0 && !h.whole() && !only_root_writes(dir)) {
    ::close(dir);
    return false;
  }
  for (const auto& name : split(below, '/')) {
    if (dir < 0) break;
    // A group outside what the mount shows (from a cgroup namespace: "/../..."): not visible.
    if (name == "..") {
      ::close(dir);
      return false;
    }
    int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool safe = child >= 0 && only_root_writes(child);
    ::close(dir);
    dir = child;
    if (!safe) {
      if (dir >= 0) ::close(dir);
      return false;
    }
  }
  if (dir < 0) return false;
  ::close(dir);
  return true;
}

// A hierarchy we cannot move into (`why`): we stay in the caller's group there, which is sound
// only when the caller cannot write that group either; 0 after a note then, else 1 after a
// message.
int stay_in_callers_group(const Hierarchy& h, const std::string& why) {
  if (caller_cannot_write(h, own_group(h))) {
    std::fprintf(stderr,
                 "zandrel: %s %s, nor may the caller write its cgroup there: tamseld stays in "
                 "it\n",
                 h.name().c_str(), why.c_str());
    return 0;
  }
  return fail("%s", (h.name() + " " + why +
                     ", and the caller may write its cgroup there (or it is not visible)" +
                     (g_stop_only ? "" : ": refused"))
                        .c_str());
}

// A new v1 cpuset group has no CPUs and no memory nodes, and takes no process until it gets
// them: the root's, every one.
void fill_cpuset(int top, int group) {
  for (const char* name : {"cpuset.cpus", "cpuset.mems", "cpus", "mems"}) {
    int from = ::openat(top, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (from < 0) continue;
    char value[4096];
    ssize_t n = ::read(from, value, sizeof value);
    ::close(from);
    if (n <= 0) continue;
    int to = ::openat(group, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (to < 0) continue;
    char now[16];
    ssize_t have = ::read(to, now, sizeof now);
    if (have <= 1 && ::lseek(to, 0, SEEK_SET) == 0)
      (void)!::write(to, value, static_cast<size_t>(n));
    ::close(to);
  }
}

// Moves the process `pid` names ("0": this one) into kGroup of one hierarchy: 0 once there, or
// when it cannot (only part of the hierarchy visible, read-only, not writable) but the caller
// cannot write the group we stay in either (see stay_in_callers_group); 1 after a message
// otherwise.
int join(const Hierarchy& h, const std::string& pid = "0") {
  const char* what = h.v2 ? "cgroup v2 hierarchy" : "cgroup v1 hierarchy";
  // Its root, where our group belongs, is not there to write.
  if (!h.whole())
    return stay_in_callers_group(
        h, h.root == "/" ? "is seen from a cgroup namespace not known to be the initial one, "
                           "which may show only a group of the " +
                               std::string(what)
                         : "shows only the group " + h.root + " of the " + what + " here");
  int top = ::open(h.point.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return fail("%s: cannot open the cgroup hierarchy", h.name().c_str());
  // -1: not yet. A few tries cover the cgroup's removal by hand between our steps.
  int rc = -1;
  int error = 0;
  for (int attempt = 0; attempt < 3 && rc < 0; ++attempt) {
    bool made = ::mkdirat(top, kGroup, 0755) == 0 || errno == EEXIST;
    int group = made ? ::openat(top, kGroup, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (group >= 0 && !only_root_writes(group)) {
      ::close(group);
      ::close(top);
      return fail("%s: a file of its tamseld cgroup is not root's alone", h.name().c_str());
    }
    if (group >= 0 &&
        std::find(h.controllers.begin(), h.controllers.end(), "cpuset") != h.controllers.end()) {
      int top_dir = ::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (top_dir >= 0) {
        fill_cpuset(top_dir, group);
        ::close(top_dir);
      }
    }
    int procs =
        group >= 0 ? ::openat(group, "cgroup.procs", O_WRONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    // A process with all its threads ("0": the writer).
    if (procs >= 0 && ::write(procs, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size()))
      rc = 0;
    error = errno;
    if (procs >= 0) ::close(procs);
    if (group >= 0) ::close(group);
    if (rc == 0) break;
    // Read-only in this mount namespace (a container's, a service's protected control groups):
    // the caller may still write its group through a mount of its own, so its rights decide.
    if (error == EROFS || error == EACCES || error == EPERM) {
      ::close(top);
      return stay_in_callers_group(h,
                                   error == EROFS ? "is read-only here" : "is not writable here");
    }
  }
  ::close(top);
  if (rc < 0)
    return fail(("cannot move into the daemon's cgroup of the " + std::string(what) +
                 " %s: " + std::strerror(error))
                    .c_str(),
                h.name().c_str());
  return rc;
}

// The cgroup v2 hierarchy's mount options as a mount of it in pid 1's mount namespace shows them.
// A mount of the hierarchy made in the initial cgroup namespace sets these (nsdelegate,
// memory_recursiveprot, ...) for the whole machine, so a private one must repeat them. False when
// no mount there shows them.
bool v2_options(std::string* out) {
  std::FILE* f = std::fopen("/proc/1/mountinfo", "re");
  if (!f) return false;
  char line[8192];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    const char* sep = std::strstr(line, " - ");
    char type[32], source[1024], options[2048];
    if (!sep || std::sscanf(sep + 3, "%31s %1023s %2047s", type, source, options) != 3 ||
        std::strcmp(type, "cgroup2") != 0)
      continue;
    out->clear();
    for (const auto& o : split(options, ','))
      if (o != "rw" && o != "ro") *out += (out->empty() ? "" : ",") + o;
    found = true;
  }
  std::fclose(f);
  return found;
}

// Mounts the hierarchy of `m` at `point` and joins it there for the process `pid` names, as
// join() does where a mount shows it. "p" when passed, "r" after a refusal's message, else "u"
// and why it could not be mounted.
std::string look_at(const Membership& m, bool initial_namespace, const std::string& point,
                    const std::string& pid) {
  std::string options;
  if (m.v2) {
    if (initial_namespace && !v2_options(&options))
      return "u no cgroup2 mount of pid 1 shows its options";
  } else {
    // Only its controllers and name: a name alone never makes a new hierarchy.
    for (const auto& n : m.names) options += (options.empty() ? "" : ",") + n;
  }
  if (::mkdir(point.c_str(), 0700) != 0 ||
      ::mount("cgroup", point.c_str(), m.v2 ? "cgroup2" : "cgroup",
              MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0)
    return std::string("u ") + std::strerror(errno);
  Hierarchy h;
  h.point = point;
  h.v2 = m.v2;
  h.controllers = m.names;
  std::sort(h.controllers.begin(), h.controllers.end());
  h.initial_namespace = initial_namespace;
  h.label = "the " + m.what() + " (mounted privately)";
  return join(h, pid) == 0 ? "p" : "r";
}

// The hierarchies this process is in that no mount here shows, each looked at where a child of
// ours mounts it, in a mount namespace of its own that shows nothing of it anywhere else and ends
// with the child: this process moves into its kGroup, or stays where the caller cannot write (a
// hierarchy seen in part even so), as where a mount shows it. One result a hierarchy (see
// look_at).
std::vector<std::string> look_privately(const std::vector<Membership>& unseen,
                                        bool initial_namespace) {
  std::vector<std::string> results(unseen.size(), "u no child could look at it");
  if (unseen.empty()) return results;
  const std::string pid = std::to_string(::getpid());
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return results;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // A scratch folder of the namespace's own over a folder every system has.
    const char* scratch = ::access("/run", F_OK) == 0 ? "/run" : "/tmp";
    std::string failed;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", scratch, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") != 0)
      failed = std::string("u no private mount namespace: ") + std::strerror(errno);
    std::string text;
    for (size_t i = 0; i < unseen.size(); ++i)
      text += (failed.empty()
                   ? look_at(unseen[i], initial_namespace, scratch + ("/" + std::to_string(i)), pid)
                   : failed) +
              "\n";
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  if (child < 0) {
    ::close(out[0]);
    return results;
  }
  std::string text = read_to_end(out[0]);
  ::close(out[0]);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  auto lines = split(text, '\n');
  for (size_t i = 0; i < results.size() && i < lines.size(); ++i) results[i] = lines[i];
  return results;
}

}  // namespace

int leave_caller_cgroup(uid_t caller, bool unload) {
  g_stop_only = caller == 0 && unload;
  // Root's stop goes on from where it stays (see stay_in_callers_group), noted.
  auto goes_on = [](const std::string& where) {
    g_in_callers_reach = true;
    std::fprintf(stderr,
                 "zandrel: root's unload goes on from the caller's cgroup of %s (the daemon it "
                 "stops has its own), with no cleanup run\n",
                 where.c_str());
  };
  const bool initial_namespace = in_initial_cgroup_namespace();
  std::vector<Hierarchy> all;
  const bool mounts_read = hierarchies(initial_namespace, &all);
  for (const auto& h : all) {
    if (join(h) == 0) continue;
    if (!g_stop_only) return 1;
    // The other hierarchies are still left where they can be.
    goes_on(h.point);
  }
  // A hierarchy this process is in that no mount here shows (none mounted at all, only v1 ones,
  // the mount table unreadable) is looked at privately: the caller may reach its group there
  // through a mount of its own. Only a hierarchy's root in the initial namespace is known without
  // a look: no group of anyone's, nothing in it to freeze, kill or limit.
  std::vector<Membership> in;
  const bool listed = memberships(&in);
  // The v2 hierarchy's first: its message is the one a refusal shows.
  std::stable_partition(in.begin(), in.end(), [](const Membership& m) { return m.v2; });
  std::vector<Membership> unseen;
  for (const auto& m : in)
    if (!(mounts_read &&
          std::any_of(all.begin(), all.end(), [&](const Hierarchy& h) { return m.in(h); })) &&
        !(m.path == "/" && initial_namespace))
      unseen.push_back(m);
  std::vector<std::string> looks = look_privately(unseen, initial_namespace);
  if (!listed) {
    Membership unknown;
    unknown.v2 = true;
    unknown.path = "?";
    unseen.insert(unseen.begin(), unknown);
    looks.insert(looks.begin(), "u");
  }
  for (size_t i = 0; i < unseen.size(); ++i) {
    const Membership& m = unseen[i];
    if (looks[i] == "p") continue;
    if (looks[i] == "r") {
      if (!g_stop_only) return 1;
      goes_on("the " + m.what());
      continue;
    }
    // Still not visible: nothing tells whether the caller may write its group there.
    const std::string what =
        listed ? "the caller's group " + m.path + " of the " + m.what() : "the caller's cgroups";
    const std::string why = !listed        ? "/proc/self/cgroup cannot be read"
                            : !mounts_read ? "/proc/self/mountinfo cannot be read"
                            : m.v2         ? "no cgroup2 mount here shows it"
                                           : "no mount of that hierarchy here shows it";
    const std::string text =
        what + " is not visible here (" + why +
        (listed ? ", nor a private mount: " + looks[i].substr(std::min<size_t>(2, looks[i].size()))
                : "") +
        ")";
    if (caller != 0) return fail("%s and may be the caller's to write: refused", text.c_str());
    if (unload) {
      // As root's load: root chose where to run it, and a group no one is known to write is not
      // one the caller is known to reach. A killed daemon's leftovers are still put back (the
      // cleanup run stays in that group); only a group a user may write refuses the cleanup run.
      fail("%s: root's unload goes on from that group, a cleanup run too", text.c_str());
    } else {
      // Root chose where to run its load; the daemon stays in that group, which nothing checked.
      fail("%s: root's load goes on, tamseld stays in that group", text.c_str());
    }
  }
  return 0;
}

bool in_callers_reach() { return g_in_callers_reach; }

}  // namespace zandrel

#include "cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "daemon.h"
#include "platform/kctl/wire.h"
#include "proc_text.h"

namespace zandrel {

namespace {

constexpr char kGroup[] = "tamseld";

// Root's stop (see leave_caller_cgroup): what would refuse is noted, and it goes on.
bool g_stop_only = false;
// Set once a stop went on from a group the caller may write (or one not visible).
bool g_in_callers_reach = false;
// A user's load or unload (not root's).
bool g_user = false;

// Larger tables than these are not read: far beyond any machine's (a group path is at most 4,095
// bytes, a mount table of many thousands of mounts a few MiB).
constexpr size_t kCgroupTableMax = 1 << 20;
constexpr size_t kMountTableMax = 64 << 20;
// The private look: a child that mounts and prepares; it may be frozen by the caller (it is in the
// caller's group of the hierarchy it looks at), so it is waited for this long at most.
constexpr std::chrono::milliseconds kLookDeadline{5000};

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

// A /proc table whole, in as many reads as it takes: no line is ever cut in two. False when it
// cannot be read to its end or is larger than `max`.
bool read_table(const char* path, size_t max, std::string* out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[16384];
  bool read = true;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out->size() + static_cast<size_t>(n) > max) read = false;
    if (n <= 0 || !read) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return read;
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
  std::string text, why;
  std::vector<MountLine> mounts;
  if (!read_table("/proc/self/mountinfo", kMountTableMax, &text) ||
      !parse_mountinfo(text, &mounts, &why))
    return false;
  for (const auto& m : mounts) {
    Hierarchy h;
    h.point = m.point;
    h.root = m.root;
    h.initial_namespace = initial_namespace;
    h.v2 = m.type == "cgroup2";
    if (!h.v2 && m.type != "cgroup") continue;
    if (!h.v2) {
      for (const auto& o : split(m.super_options, ','))
        if (o != "rw" && o != "ro" && o.rfind("release_agent=", 0) != 0 && o != "noprefix" &&
            o != "clone_children" && o != "xattr" && o != "cpuset_v2_mode" && o != "none" &&
            o != "favordynmods")
          h.controllers.push_back(o);
      std::sort(h.controllers.begin(), h.controllers.end());
    }
    auto opts = split(m.mount_options, ',');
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
  return true;
}

// A group this process is in, as /proc/self/cgroup lists them: one line a hierarchy the kernel
// has, mounted here or not ("0::path" the v2 one, "id:controllers:path" a v1 one).
using Membership = CgroupLine;

bool is_in(const Membership& m, const Hierarchy& h) {
  const bool v2 = m.id == 0;
  if (h.v2 != v2 || (!v2 && m.names.empty())) return false;
  for (const auto& n : m.names)
    if (std::find(h.controllers.begin(), h.controllers.end(), n) == h.controllers.end())
      return false;
  return true;
}

std::string what(const Membership& m) {
  std::string out = m.id == 0 ? "cgroup v2 hierarchy" : "cgroup v1 hierarchy ";
  for (size_t i = 0; m.id != 0 && i < m.names.size(); ++i) out += (i ? "," : "") + m.names[i];
  return out;
}

// Every line of /proc/self/cgroup, each v1 one's names checked against /proc/cgroups: a line a
// user's long group path could make up is never taken for one. False (and *why) when the list
// cannot be read or does not parse.
bool memberships(std::vector<Membership>* out, std::string* why) {
  std::string list, table;
  if (!read_table("/proc/self/cgroup", kCgroupTableMax, &list)) {
    *why = "/proc/self/cgroup cannot be read";
    return false;
  }
  std::vector<Controller> controllers;
  // Not there on a kernel without v1 hierarchies: then no v1 line has controllers to check.
  if (read_table("/proc/cgroups", kCgroupTableMax, &table) &&
      !parse_controllers(table, &controllers, why)) {
    *why = "/proc/cgroups: " + *why;
    return false;
  }
  if (!parse_cgroup_lines(list, controllers, out, why)) {
    *why = "/proc/self/cgroup: " + *why;
    return false;
  }
  return true;
}

// This process's group in `h` (still the caller's), from /proc/self/cgroup; empty when not found.
std::string own_group(const Hierarchy& h) {
  std::vector<Membership> all;
  std::string why;
  if (!memberships(&all, &why)) return "";
  for (const auto& m : all)
    if (is_in(m, h)) return m.path;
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
// message. Seen from a cgroup namespace, the groups above its top cannot be seen: a group of
// root's there may sit below one the caller owns, which freezes it and everything in it. A user's
// load or unload is refused then; root's goes on, noted (root chose where to run it).
int stay_in_callers_group(const Hierarchy& h, const std::string& why) {
  if (caller_cannot_write(h, own_group(h))) {
    if (h.initial_namespace || !g_user) {
      note(h.name() + " " + why +
           ", nor may the caller write its cgroup there: tamseld stays in it");
      return 0;
    }
    return fail("%s", (h.name() + " " + why +
                       "; the groups above the namespace's top cannot be seen, and the caller may "
                       "write one of them: refused")
                          .c_str());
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

// The cgroup.procs of kGroup at the root of `h` (`top`), made when missing and checked to be
// root's alone: 0 and *procs; -1 with errno when a step fails; 1 after a message when the group
// is not root's alone.
int open_group(const Hierarchy& h, int top, int* procs) {
  bool made = ::mkdirat(top, kGroup, 0755) == 0 || errno == EEXIST;
  int group = made ? ::openat(top, kGroup, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (group < 0) return -1;
  if (!only_root_writes(group)) {
    ::close(group);
    return fail("%s: a file of its tamseld cgroup is not root's alone", h.name().c_str());
  }
  if (std::find(h.controllers.begin(), h.controllers.end(), "cpuset") != h.controllers.end()) {
    int top_dir = ::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top_dir >= 0) {
      fill_cpuset(top_dir, group);
      ::close(top_dir);
    }
  }
  *procs = ::openat(group, "cgroup.procs", O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  int error = errno;
  ::close(group);
  errno = error;
  return *procs >= 0 ? 0 : -1;
}

// Moves the process that writes into `procs` there, with all its threads: "0" names the writer,
// so no pid is ever written that another process could have taken meanwhile.
bool move_self(int procs) { return ::write(procs, "0", 1) == 1; }

// Prepares the move into kGroup of one hierarchy: 0 and *procs, the group's cgroup.procs to write
// (see move_self); 0 and -1 when we stay in the caller's group there since it cannot (only part
// of the hierarchy visible, read-only, not writable) but the caller cannot write that group either
// (see stay_in_callers_group); 1 after a message otherwise. With `write_here`, this process moves
// at once (*procs then -1 on success too).
int join(const Hierarchy& h, int* procs, bool write_here) {
  *procs = -1;
  // Its root, where our group belongs, is not there to write.
  if (!h.whole())
    return stay_in_callers_group(
        h, h.root == "/" ? std::string("is seen from a cgroup namespace not known to be the "
                                       "initial one, which may show only a group of it")
                         : "shows only its group " + h.root + " here");
  int top = ::open(h.point.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return fail("%s: cannot open the cgroup hierarchy", h.name().c_str());
  // A few tries cover the cgroup's removal by hand between our steps.
  int error = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = -1;
    int rc = open_group(h, top, &fd);
    if (rc > 0) {
      ::close(top);
      return 1;
    }
    if (rc == 0 && !write_here) {
      ::close(top);
      *procs = fd;
      return 0;
    }
    if (rc == 0 && move_self(fd)) {
      ::close(fd);
      ::close(top);
      return 0;
    }
    error = errno;
    if (fd >= 0) ::close(fd);
    // Read-only in this mount namespace (a container's, a service's protected control groups):
    // the caller may still write its group through a mount of its own, so its rights decide.
    if (error == EROFS || error == EACCES || error == EPERM) {
      ::close(top);
      return stay_in_callers_group(h,
                                   error == EROFS ? "is read-only here" : "is not writable here");
    }
  }
  ::close(top);
  return fail(
      ("%s: cannot move into its tamseld cgroup: " + std::string(std::strerror(error))).c_str(),
      h.name().c_str());
}

int join(const Hierarchy& h) {
  int procs = -1;
  return join(h, &procs, true);
}

// The cgroup v2 hierarchy's mount options as a mount of it in pid 1's mount namespace shows them.
// A mount of the hierarchy made in the initial cgroup namespace sets these (nsdelegate,
// memory_recursiveprot, ...) for the whole machine, so a private one must repeat them. False when
// no mount there shows them.
bool v2_options(std::string* out) {
  std::string text, why;
  std::vector<MountLine> mounts;
  if (!read_table("/proc/1/mountinfo", kMountTableMax, &text) ||
      !parse_mountinfo(text, &mounts, &why))
    return false;
  for (const auto& m : mounts) {
    if (m.type != "cgroup2") continue;
    out->clear();
    for (const auto& o : split(m.super_options, ','))
      if (o != "rw" && o != "ro") *out += (out->empty() ? "" : ",") + o;
    return true;
  }
  return false;
}

// The mount of a v1 hierarchy made a hierarchy of its own (the one it was to show went meanwhile,
// or its names were not that hierarchy's): this process is then in a hierarchy `before` does not
// list, or no longer in `m`'s with its names. Unsure (the list unreadable) counts as made.
bool made_a_hierarchy(const Membership& m, const std::vector<Membership>& before) {
  std::vector<Membership> now;
  std::string why;
  if (!memberships(&now, &why)) return true;
  bool found = false;
  for (const auto& l : now) {
    bool known = std::any_of(before.begin(), before.end(),
                             [&](const Membership& b) { return b.id == l.id; });
    if (!known) return true;
    if (l.id == m.id) found = l.names == m.names;
  }
  return !found;
}

// Mounts the hierarchy of `m` at `point` and prepares the move into its kGroup as join() does
// where a mount shows it. "m" and *procs when the loader is to move (see move_self), "p" when
// passed, "r" after a refusal's message, else "u" and why it could not be mounted.
std::string look_at(const Membership& m, const std::vector<Membership>& all, bool initial_namespace,
                    const std::string& point, int* procs) {
  std::string options;
  std::vector<std::string> controllers = m.names;
  if (m.id == 0) {
    if (initial_namespace && !v2_options(&options))
      return "u no cgroup2 mount of pid 1 shows its options";
  } else {
    // By its name where it has one: a name alone never makes a new hierarchy. Else by its
    // controllers, each one /proc/cgroups lists on that hierarchy (see memberships()).
    auto named = std::find_if(controllers.begin(), controllers.end(),
                              [](const std::string& n) { return n.rfind("name=", 0) == 0; });
    if (named != controllers.end()) {
      options = *named;
    } else {
      for (const auto& n : controllers) options += (options.empty() ? "" : ",") + n;
    }
  }
  if (::mkdir(point.c_str(), 0700) != 0 ||
      ::mount("cgroup", point.c_str(), m.id == 0 ? "cgroup2" : "cgroup",
              MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0)
    return std::string("u ") + std::strerror(errno);
  // Undone before anything is made in it: a hierarchy of root's every process would list.
  if (m.id != 0 && made_a_hierarchy(m, all)) {
    if (::umount2(point.c_str(), 0) != 0) ::umount2(point.c_str(), MNT_DETACH);
    return "u its mount would have made a new hierarchy (undone)";
  }
  Hierarchy h;
  h.point = point;
  h.v2 = m.id == 0;
  h.controllers = controllers;
  std::sort(h.controllers.begin(), h.controllers.end());
  h.initial_namespace = initial_namespace;
  h.label = "the " + what(m) + " (mounted privately)";
  if (join(h, procs, false) != 0) return "r";
  return *procs >= 0 ? "m" : "p";
}

// One result of the private look, with the descriptor to move by when there is one.
void send_result(int sock, const std::string& text, int fd) {
  const platform::kctl::wire::FdMessage msg(text, fd);
  (void)!::sendmsg(sock, msg.get(), MSG_NOSIGNAL);
}

// The next result by `deadline`: its text ("" when none came) and descriptor (-1 when none).
std::string receive_result(int sock, Clock::time_point deadline, int* fd) {
  *fd = -1;
  while (true) {
    pollfd p{sock, POLLIN, 0};
    int n = ::poll(&p, 1, ms_until(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    char buf[1024];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return "";
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
          c->cmsg_len == CMSG_LEN(sizeof(int)))
        std::memcpy(fd, CMSG_DATA(c), sizeof *fd);
    return std::string(buf, static_cast<size_t>(got));
  }
}

// The hierarchies this process is in that no mount here shows whole, each looked at where a child
// of ours mounts it, in a mount namespace of its own that shows nothing of it anywhere else and
// ends with the child. The child prepares the group and hands its cgroup.procs over; this process
// moves itself by it (no pid is written, so none can have been taken over by another process
// meanwhile), or stays where the caller cannot write (a hierarchy seen in part even so), as where
// a mount shows it. The child may be frozen by the caller (it is in the caller's group of what it
// looks at): it is waited for kLookDeadline at most. One result a hierarchy: "p" when passed, "r"
// after a refusal's message, else "u" and why it is not visible.
std::vector<std::string> look_privately(const std::vector<Membership>& unseen,
                                        const std::vector<Membership>& all,
                                        bool initial_namespace) {
  std::vector<std::string> results(unseen.size(), "u the private look did not answer");
  if (unseen.empty()) return results;
  int sock[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock) != 0) return results;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(sock[0]);
    // A scratch folder of the namespace's own over a folder every system has.
    const char* scratch = ::access("/run", F_OK) == 0 ? "/run" : "/tmp";
    std::string failed;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", scratch, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") != 0)
      failed = std::string("u no private mount namespace: ") + std::strerror(errno);
    for (size_t i = 0; i < unseen.size(); ++i) {
      int procs = -1;
      std::string result = failed.empty() ? look_at(unseen[i], all, initial_namespace,
                                                    scratch + ("/" + std::to_string(i)), &procs)
                                          : failed;
      send_result(sock[1], result, procs);
      if (procs >= 0) ::close(procs);
    }
    ::_exit(0);
  }
  ::close(sock[1]);
  if (child < 0) {
    ::close(sock[0]);
    return results;
  }
  const auto deadline = Clock::now() + kLookDeadline;
  int child_fd = open_pidfd(child);
  for (size_t i = 0; i < results.size(); ++i) {
    int procs = -1;
    std::string result = receive_result(sock[0], deadline, &procs);
    if (result.empty()) break;
    if (result == "m") {
      result = procs >= 0 && move_self(procs) ? "p" : "r";
      if (result == "r")
        fail("%s", ("the " + what(unseen[i]) +
                    " (mounted privately): cannot move into its "
                    "tamseld cgroup: " +
                    std::strerror(procs >= 0 ? errno : EBADF))
                       .c_str());
    }
    if (procs >= 0) ::close(procs);
    results[i] = result;
  }
  ::close(sock[0]);
  // Reaped once ended, by the deadline; one still frozen then is killed and left for init.
  auto reaped = [child] { return ::waitpid(child, nullptr, WNOHANG) == child; };
  int step = 1;
  while (!reaped()) {
    const int left = ms_until(deadline);
    if (left == 0) {
      ::kill(child, SIGKILL);
      break;
    }
    if (child_fd >= 0) {
      pollfd p{child_fd, POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      ::poll(nullptr, 0, std::min(step, left));
      step = std::min(step * 2, 50);
    }
  }
  if (child_fd >= 0) ::close(child_fd);
  return results;
}

}  // namespace

int leave_caller_cgroup(uid_t caller, bool unload) {
  g_stop_only = caller == 0 && unload;
  g_user = caller != 0;
  // Root's stop goes on from where it stays (see stay_in_callers_group), noted.
  auto goes_on = [](const std::string& where) {
    g_in_callers_reach = true;
    note("root's unload goes on from the caller's cgroup of " + where +
         " (the daemon it stops has its own), with no cleanup run");
  };
  const bool initial_namespace = in_initial_cgroup_namespace();
  std::vector<Hierarchy> all;
  const bool mounts_read = hierarchies(initial_namespace, &all);
  // In the initial namespace a hierarchy seen only through a mount of one of its groups is looked
  // at whole below (a group of root's shown at a mount's top may sit below one the caller owns).
  auto taken_here = [&](const Hierarchy& h) { return h.whole() || !initial_namespace; };
  for (const auto& h : all) {
    if (!taken_here(h) || join(h) == 0) continue;
    if (!g_stop_only) return 1;
    // The other hierarchies are still left where they can be.
    goes_on(h.point);
  }
  // A hierarchy this process is in that no mount here shows whole (none mounted at all, only v1
  // ones, the mount table unreadable) is looked at privately: the caller may reach its group there
  // through a mount of its own. Only a hierarchy's root in the initial namespace is known without
  // a look: no group of anyone's, nothing in it to freeze, kill or limit.
  std::vector<Membership> in;
  std::string unlisted;
  const bool listed = memberships(&in, &unlisted);
  // The v2 hierarchy's first: its message is the one a refusal shows.
  std::stable_partition(in.begin(), in.end(), [](const Membership& m) { return m.id == 0; });
  std::vector<Membership> unseen;
  for (const auto& m : in)
    if (!(mounts_read &&
          std::any_of(all.begin(), all.end(),
                      [&](const Hierarchy& h) { return taken_here(h) && is_in(m, h); })) &&
        !(m.path == "/" && initial_namespace))
      unseen.push_back(m);
  std::vector<std::string> looks = look_privately(unseen, in, initial_namespace);
  if (!listed) {
    Membership unknown;
    unknown.path = "?";
    unseen.insert(unseen.begin(), unknown);
    looks.insert(looks.begin(), "u");
  }
  for (size_t i = 0; i < unseen.size(); ++i) {
    const Membership& m = unseen[i];
    if (looks[i] == "p") continue;
    if (looks[i] == "r") {
      if (!g_stop_only) return 1;
      goes_on("the " + what(m));
      continue;
    }
    // Still not visible: nothing tells whether the caller may write its group there.
    const bool in_part =
        mounts_read &&
        std::any_of(all.begin(), all.end(), [&](const Hierarchy& h) { return is_in(m, h); });
    const std::string where =
        listed ? "the caller's group " + m.path + " of the " + what(m) : "the caller's cgroups";
    const std::string why = !listed        ? unlisted
                            : !mounts_read ? "/proc/self/mountinfo cannot be read"
                            : in_part      ? "a mount here shows only a group of it"
                            : m.id == 0    ? "no cgroup2 mount here shows it"
                                           : "no mount of that hierarchy here shows it";
    const std::string text =
        where + " is not visible here (" + why +
        (listed ? ", nor a private mount: " + looks[i].substr(std::min<size_t>(2, looks[i].size()))
                : "") +
        ")";
    if (caller != 0) return fail("%s and may be the caller's to write: refused", text.c_str());
    if (unload) {
      // As root's load: root chose where to run it, and a group no one is known to write is not
      // one the caller is known to reach. A killed daemon's leftovers are still put back (the
      // cleanup run stays in that group); only a group a user may write refuses the cleanup run.
      note(text + ": root's unload goes on from that group, a cleanup run too");
    } else {
      // Root chose where to run its load; the daemon stays in that group, which nothing checked.
      note(text + ": root's load goes on, tamseld stays in that group");
    }
  }
  return 0;
}

bool in_callers_reach() { return g_in_callers_reach; }

}  // namespace zandrel

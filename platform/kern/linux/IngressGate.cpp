#include "IngressGate.h"

#include <bpf/bpf.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "Backend.h"
#include "platform/kern/kern.h"

namespace platform::kern::linux_backend {

namespace {

// ---- The program, as instructions: a few of them need no compiler of their own.

constexpr bpf_insn insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
  bpf_insn i{};
  i.code = code;
  i.dst_reg = dst & 0xf;
  i.src_reg = src & 0xf;
  i.off = off;
  i.imm = imm;
  return i;
}
constexpr bpf_insn mov_reg(uint8_t dst, uint8_t src) {
  return insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0);
}
constexpr bpf_insn mov_imm(uint8_t dst, int32_t imm) {
  return insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm);
}
constexpr bpf_insn add_imm(uint8_t dst, int32_t imm) {
  return insn(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm);
}
constexpr bpf_insn load_u32(uint8_t dst, uint8_t src, int16_t off) {
  return insn(BPF_LDX | BPF_MEM | BPF_W, dst, src, off, 0);
}
constexpr bpf_insn store_u32_imm(uint8_t dst, int16_t off, int32_t imm) {
  return insn(BPF_ST | BPF_MEM | BPF_W, dst, 0, off, imm);
}
// 32-bit compares: a uid or an interface index above 2^31 is compared as it is.
constexpr bpf_insn jump32_imm(uint8_t op, uint8_t dst, int32_t imm, int16_t off) {
  return insn(BPF_JMP32 | op | BPF_K, dst, 0, off, imm);
}
constexpr bpf_insn jump_imm(uint8_t op, uint8_t dst, int32_t imm, int16_t off) {
  return insn(BPF_JMP | op | BPF_K, dst, 0, off, imm);
}
constexpr bpf_insn jump_reg(uint8_t op, uint8_t dst, uint8_t src, int16_t off) {
  return insn(BPF_JMP | op | BPF_X, dst, src, off, 0);
}
constexpr bpf_insn call(int32_t helper) { return insn(BPF_JMP | BPF_CALL, 0, 0, 0, helper); }
constexpr bpf_insn exit_insn() { return insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
// A 64-bit constant takes two instructions; `src` BPF_PSEUDO_MAP_FD makes it a map's address.
constexpr std::array<bpf_insn, 2> load_u64(uint8_t dst, uint64_t value, uint8_t src = 0) {
  return {insn(BPF_LD | BPF_DW | BPF_IMM, dst, src, 0, static_cast<int32_t>(value)),
          insn(0, 0, 0, 0, static_cast<int32_t>(value >> 32))};
}
constexpr bpf_insn atomic_add_u64(uint8_t dst, uint8_t src, int16_t off) {
  return insn(BPF_STX | BPF_ATOMIC | BPF_DW, dst, src, off, BPF_ADD);
}

// The program's constants, baked in at load time.
struct Baked {
  uint32_t device;
  uint64_t netns_cookie;
  uint32_t served;
  int counter_fd;
};

// 1 lets the packet on, 0 drops it. r6 keeps the packet's context across helper calls.
std::array<bpf_insn, 24> program(const Baked& b) {
  const auto cookie = load_u64(2, b.netns_cookie);
  const auto counter = load_u64(1, static_cast<uint32_t>(b.counter_fd), BPF_PSEUDO_MAP_FD);
  return {
      mov_reg(6, 1),                                               // 0
      load_u32(2, 6, offsetof(__sk_buff, ingress_ifindex)),        // 1
      jump32_imm(BPF_JNE, 2, static_cast<int32_t>(b.device), 19),  // 2 -> 22
      mov_reg(1, 6),                                               // 3
      call(BPF_FUNC_get_netns_cookie),                             // 4
      cookie[0],
      cookie[1],                                                   // 5, 6
      jump_reg(BPF_JNE, 0, 2, 14),                                 // 7 -> 22
      mov_reg(1, 6),                                               // 8
      call(BPF_FUNC_get_socket_uid),                               // 9
      jump32_imm(BPF_JEQ, 0, static_cast<int32_t>(b.served), 11),  // 10 -> 22
      store_u32_imm(10, -4, 0),                                    // 11
      counter[0],
      counter[1],                      // 12, 13
      mov_reg(2, 10),                  // 14
      add_imm(2, -4),                  // 15
      call(BPF_FUNC_map_lookup_elem),  // 16
      jump_imm(BPF_JEQ, 0, 0, 2),      // 17 -> 20
      mov_imm(1, 1),                   // 18
      atomic_add_u64(0, 1, 0),         // 19
      mov_imm(0, 0),                   // 20: drop
      exit_insn(),                     // 21
      mov_imm(0, 1),                   // 22: pass
      exit_insn(),                     // 23
  };
}

// The directory of the hierarchy's root group: cgroup v2's file system, and none of the files
// only a group below the root has.
bool is_hierarchy_root(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != CGROUP2_SUPER_MAGIC) return false;
  struct stat st;
  return ::fstatat(fd, "cgroup.procs", &st, 0) == 0 && ::fstatat(fd, "cgroup.type", &st, 0) != 0 &&
         errno == ENOENT;
}

// Told by the cgroup namespace's own inode, fixed for the initial one: anywhere else a mount's
// "/" is only the group the namespace was made in.
bool in_initial_cgroup_namespace() {
  constexpr ino_t kInitialCgroupNamespace = 0xEFFFFFFBU;
  struct stat st;
  if (::stat("/proc/self/ns/cgroup", &st) != 0) return false;
  struct statfs fs;
  return ::statfs("/proc/self/ns/cgroup", &fs) == 0 && fs.f_type == NSFS_MAGIC &&
         st.st_ino == kInitialCgroupNamespace;
}

bool mentions_cgroup2(const char* mountinfo) {
  std::ifstream in(mountinfo);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find(" - cgroup2 ") != std::string::npos;
}

// A descriptor of the hierarchy's root: its mount where this process sees it, or where the
// machine's first process does (a namespace made by `ip netns exec` mounts its own /sys). With
// cgroup v2 mounted nowhere, a mount of its own that no namespace shows (a new mount would set the
// hierarchy's options, `nsdelegate` say, to its own: so never beside another).
int open_hierarchy_root(std::string* why) {
  for (const char* path : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified", "/proc/1/root/sys/fs/cgroup",
                           "/proc/1/root/sys/fs/cgroup/unified"}) {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    if (is_hierarchy_root(fd)) return fd;
    ::close(fd);
  }
  if (mentions_cgroup2("/proc/self/mountinfo") || mentions_cgroup2("/proc/1/mountinfo")) {
    *why = "cgroup v2 is mounted only where the daemon does not look";
    return -1;
  }
  const int fs = static_cast<int>(::syscall(SYS_fsopen, "cgroup2", FSOPEN_CLOEXEC));
  if (fs < 0) {
    *why = std::string("cgroup v2 cannot be mounted: ") + std::strerror(errno);
    return -1;
  }
  int mnt = -1;
  if (::syscall(SYS_fsconfig, fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
    mnt = static_cast<int>(::syscall(SYS_fsmount, fs, FSMOUNT_CLOEXEC, 0));
  const int e = errno;
  ::close(fs);
  if (mnt < 0) {
    *why = std::string("cgroup v2 cannot be mounted: ") + std::strerror(e);
    return -1;
  }
  const int fd = ::openat(mnt, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(mnt);
  if (fd >= 0 && is_hierarchy_root(fd)) return fd;
  if (fd >= 0) ::close(fd);
  *why = "a mount of cgroup v2 shows no hierarchy root";
  return -1;
}

bool netns_cookie(uint64_t* out, std::string* why) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof *out;
  const bool ok = s >= 0 && ::getsockopt(s, SOL_SOCKET, SO_NETNS_COOKIE, out, &len) == 0;
  const int e = errno;
  if (s >= 0) ::close(s);
  if (!ok) *why = std::string("no network namespace cookie: ") + std::strerror(e);
  return ok;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

IngressGate::~IngressGate() { detach(); }

bool IngressGate::attach(uid_t served, unsigned device, std::string* why) {
  detach();
  if (!in_initial_cgroup_namespace()) {
    *why = "the daemon is not in the initial cgroup namespace";
    return false;
  }
  Baked b{device, 0, served, -1};
  if (!netns_cookie(&b.netns_cookie, why)) return false;
  map_fd_ = ::bpf_map_create(BPF_MAP_TYPE_ARRAY, "tamsel_refused", sizeof(uint32_t),
                             sizeof(uint64_t), 1, nullptr);
  if (map_fd_ < 0) {
    *why = std::string("the kernel refused the counter: ") + std::strerror(-map_fd_);
    map_fd_ = -1;
    return false;
  }
  b.counter_fd = map_fd_;
  const auto insns = program(b);
  prog_fd_ = ::bpf_prog_load(BPF_PROG_TYPE_CGROUP_SKB, "tamsel_gate", "GPL", insns.data(),
                             insns.size(), nullptr);
  if (prog_fd_ < 0) {
    *why = std::string("the kernel refused the program: ") + std::strerror(-prog_fd_);
    prog_fd_ = -1;
    detach();
    return false;
  }
  const int root = open_hierarchy_root(why);
  if (root < 0) {
    detach();
    return false;
  }
  link_fd_ = ::bpf_link_create(prog_fd_, root, BPF_CGROUP_INET_INGRESS, nullptr);
  ::close(root);
  if (link_fd_ < 0) {
    *why = std::string("the kernel refused to attach the program: ") + std::strerror(-link_fd_);
    link_fd_ = -1;
    detach();
    return false;
  }
  return true;
}

void IngressGate::detach() {
  close_fd(link_fd_);
  close_fd(prog_fd_);
  close_fd(map_fd_);
}

uint64_t IngressGate::dropped() const {
  if (map_fd_ < 0) return 0;
  const uint32_t key = 0;
  uint64_t value = 0;
  return ::bpf_map_lookup_elem(map_fd_, &key, &value) == 0 ? value : 0;
}

namespace {
std::mutex g_gate_m;
IngressGate g_gate;
bool g_wanted = false;
uint64_t g_dropped_before = 0;  // by gates detached since the start
std::atomic<bool> g_active{false};
std::string g_logged_why;  // the last reason logged: each said once
}  // namespace

void set_ingress_gate_wanted(bool on) {
  std::lock_guard g(g_gate_m);
  g_wanted = on;
}

void ingress_gate_open(unsigned device) {
  std::lock_guard g(g_gate_m);
  const uid_t served = owner_uid();
  if (!g_wanted || served == 0 || device == 0) return;
  std::string why;
  if (g_gate.attach(served, device, &why)) {
    g_active.store(true);
    kern_log_line("tamseld: the kernel refuses answers on tamsel0 for other users' sockets\n");
    return;
  }
  if (why == g_logged_why) return;
  g_logged_why = why;
  const std::string line = "tamseld: no kernel check of answers' sockets (" + why +
                           "): the daemon checks each answer alone\n";
  kern_log_line(line.c_str());
}

void ingress_gate_close() {
  std::lock_guard g(g_gate_m);
  // Off before the program goes: an answer checked from now on is the daemon's to check.
  g_active.store(false);
  g_dropped_before += g_gate.dropped();
  g_gate.detach();
}

bool ingress_gate_active() { return g_active.load(std::memory_order_acquire); }

uint64_t ingress_gate_dropped() {
  std::lock_guard g(g_gate_m);
  return g_dropped_before + g_gate.dropped();
}

}  // namespace platform::kern::linux_backend

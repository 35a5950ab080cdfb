// libgelmora_jitter.so, preloaded (LD_PRELOAD) into test programs: bind, listen, rename,
// connect, accept and the start of every new thread first wait a random 0 to 20 ms. A test that
// counts on one of them being quick (a socket that is there "by now", a thread that has started
// "by now") then fails on every run instead of once in fifty on a busy machine.
//
// GELMORA_JITTER_SEED=<number> seeds the delays (each process mixes in its pid, each thread its
// own number, so a run is repeatable only as far as the scheduler allows); without it a seed is
// drawn and printed. GELMORA_JITTER_MAX_MS=<0..1000> changes the bound.
#include "jitter.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

std::atomic<uint64_t> g_threads{0};
std::atomic<unsigned long> g_counts[kJitterKinds];
std::atomic<long> g_largest_us{0};

uint64_t splitmix(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

struct Settings {
  uint64_t seed = 0;
  long max_us = 20000;
};

Settings read_settings() {
  Settings s;
  const char* text = getenv("GELMORA_JITTER_SEED");
  char* end = nullptr;
  if (text && *text) s.seed = strtoull(text, &end, 10);
  if (!text || !*text || *end) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t state = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32);
    s.seed = splitmix(&state) % 1000000000ULL;
    fprintf(stderr, "jitter: seed %llu (GELMORA_JITTER_SEED)\n",
            static_cast<unsigned long long>(s.seed));
  }
  const char* max = getenv("GELMORA_JITTER_MAX_MS");
  if (max && *max) {
    long ms = strtol(max, &end, 10);
    if (!*end && ms >= 0 && ms <= 1000) s.max_us = ms * 1000;
  }
  return s;
}

const Settings& settings() {
  static const Settings s = read_settings();
  return s;
}

// One stream of numbers per thread of a process; a forked child starts its own.
thread_local uint64_t t_state = 0;
thread_local pid_t t_pid = 0;

void delay(JitterKind kind) {
  const int saved = errno;
  const Settings& set = settings();
  pid_t pid = getpid();
  if (t_pid != pid) {
    t_pid = pid;
    t_state =
        set.seed ^ (static_cast<uint64_t>(pid) * 0x100000001b3ULL) ^ (g_threads.fetch_add(1) << 20);
  }
  const long max_us = set.max_us;
  const long us = max_us > 0 ? static_cast<long>(splitmix(&t_state) % (max_us + 1)) : 0;
  g_counts[kind].fetch_add(1);
  long largest = g_largest_us.load();
  while (us > largest && !g_largest_us.compare_exchange_weak(largest, us)) {
  }
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
  errno = saved;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Start {
  void* (*routine)(void*);
  void* arg;
};

void* start_late(void* p) {
  Start s = *static_cast<Start*>(p);
  free(p);
  delay(kJitterThread);
  return s.routine(s.arg);
}

}  // namespace

extern "C" {

unsigned long gelmora_jitter_count(int kind) {
  return kind >= 0 && kind < kJitterKinds ? g_counts[kind].load() : 0;
}

long gelmora_jitter_largest_us() { return g_largest_us.load(); }

int bind(int fd, const sockaddr* addr, socklen_t len) {
  static auto real = next<int (*)(int, const sockaddr*, socklen_t)>("bind");
  delay(kJitterBind);
  return real(fd, addr, len);
}

int listen(int fd, int backlog) {
  static auto real = next<int (*)(int, int)>("listen");
  delay(kJitterListen);
  return real(fd, backlog);
}

int connect(int fd, const sockaddr* addr, socklen_t len) {
  static auto real = next<int (*)(int, const sockaddr*, socklen_t)>("connect");
  delay(kJitterConnect);
  return real(fd, addr, len);
}

int accept(int fd, sockaddr* addr, socklen_t* len) {
  static auto real = next<int (*)(int, sockaddr*, socklen_t*)>("accept");
  delay(kJitterAccept);
  return real(fd, addr, len);
}

int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  static auto real = next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  delay(kJitterAccept);
  return real(fd, addr, len, flags);
}

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  delay(kJitterRename);
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  delay(kJitterRename);
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  delay(kJitterRename);
  return real(from_dir, from, to_dir, to, flags);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                   void* arg) {
  static auto real =
      next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  auto* s = static_cast<Start*>(malloc(sizeof(Start)));
  if (!s) return real(thread, attr, routine, arg);
  *s = Start{routine, arg};
  int rc = real(thread, attr, start_late, s);
  if (rc != 0) free(s);
  return rc;
}

}  // extern "C"

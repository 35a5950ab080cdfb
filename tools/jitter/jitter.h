// What libgelmora_jitter.so delays, and how a program it was preloaded into reads its counts
// (through dlsym, as the program does not link it).
#pragma once

enum JitterKind {
  kJitterBind,
  kJitterListen,
  kJitterRename,
  kJitterConnect,
  kJitterAccept,
  kJitterThread,
  kJitterKinds
};

extern "C" {
// Delays applied so far in this process, of one kind.
unsigned long gelmora_jitter_count(int kind);
// The longest delay drawn so far in this process, in microseconds.
long gelmora_jitter_largest_us();
}

// The process that started the loader: a load is for it, and one it no longer waits for must
// leave nothing behind (no app would ever unload that filter).
#pragma once

namespace zandrel {

// Names the parent, first thing after the standard descriptors: by a pidfd, read by the loader
// itself (nothing the caller passes is trusted), or by its pid on a kernel without pidfd_open.
void name_parent();

// False when the parent was init already at start: the caller ended before it could be named,
// or init itself started us (a service). Root's load goes ahead then; a user's does not.
bool parent_named();

// The parent's pidfd (the loader's to keep), or -1 without one.
int parent_pidfd();

// True once the named parent has ended.
bool parent_ended();

// The refusal of a load whose caller has ended before it began: 1 after the message.
int refuse_ended_parent();

// While the lock is awaited: ends the process with exit status 1 the moment the parent ends
// (a pidfd is needed for that; without one the check after the wait decides). stop() before
// anything is done under the lock; after it returns the process is ours again. Inactive unless
// `active`.
class ParentWatch {
 public:
  explicit ParentWatch(bool active);
  ~ParentWatch();
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;
  void stop();
  // The lock file the wait has open at `path` (fd), and -1 before it is closed: a file this wait
  // made, its holder gone, is taken away as its holder would (when the lock is free to take).
  void waits_on(int fd, const char* path);

 private:
  struct State;
  State* state_;
};

}  // namespace zandrel

// Answers handed to the input path: written to a TUN device, so that they arrive as if from the
// network and pass the input chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace platform::kern::linux_backend {

class Injector {
 public:
  Injector() = default;
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // Creates the device, gives it its link-local address and the largest MTU, brings it up and
  // loosens the reverse path check on it alone ("all" is left as it is; a value an earlier
  // release loosened there and noted is restored at close).
  int open();
  void close();
  // Takes the device away on a thread of its own, returned for the caller to join, and returns
  // once the kernel has announced the device's removal (or the close has ended, or a second has
  // passed). Up to that announcement the kernel's removal takes the rules' commit lock, which
  // closing a netfilter socket holds for a whole grace period while rules removed just before
  // are freed; after it, the removal only waits for a grace period of its own, which then runs
  // beside the rules' instead of after it.
  std::thread close_aside();
  // The device's interface index while open, else 0.
  unsigned index() const { return index_; }
  // 0 or the errno of the write.
  int inject(const uint8_t* packet, size_t len);

 private:
  int fd_ = -1;
  unsigned index_ = 0;               // the device's interface index while open
  std::string saved_all_rp_filter_;  // set when an earlier run left it changed
  std::string note_;                 // where that is noted, or empty
};

}  // namespace platform::kern::linux_backend

// Messages of the privileged runner's channel, both directions, and the runner's checks of a
// decoded request (words only: nothing is opened or run).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/auth/Authorization.h"
#include "platform/auth/Runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string frame(reinterpret_cast<const char*>(data), size);
  platform::auth::wire::Request request;
  if (platform::auth::wire::decodeRequest(frame, &request)) {
    if (platform::auth::wire::encodeRequest(request) != frame) __builtin_trap();
    platform::auth::Install install{"/opt/gelmora/libexec/gelmora", "/opt/gelmora/share/gelmora"};
    // A uid with no home and no folders of its own: the container check stays on the words.
    (void)platform::auth::checkRequest(request, install, 4000000000u);
  }
  platform::auth::RunResult r;
  platform::auth::wire::decodeReply(frame, &r);
  return 0;
}

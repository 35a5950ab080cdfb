// The signed statement beside an update archive, as the download or a local user hands it over.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gelmora/Legacy/Update/UpdateSignature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  gelmora::update::UpdateStatement st;
  if (!gelmora::update::UpdateStatement::parse(text, st)) {
    if (st.signature.size() != 64 || st.signedPart.size() > text.size()) __builtin_trap();
    (void)gelmora::update::compareVersions(st.version, "2.0.0.200");
  }
  (void)gelmora::update::UpdateSignature::verify("archive", text);
  return 0;
}

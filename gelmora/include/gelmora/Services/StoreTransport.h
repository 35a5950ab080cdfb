#pragma once
// The store layer's HTTP call, made by the app's one HTTP client.
#include <platform/storekit/StoreKit.h>

#include <memory>

#include "Tovra/REST/HttpTransport.h"

namespace gelmora {

// Posts the store's JSON over the given transport (the process's shared one when null).
storekit::StoreTransport storeTransport(std::shared_ptr<tq::HttpTransport> transport = nullptr);

}  // namespace gelmora

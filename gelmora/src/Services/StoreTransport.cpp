/*
 * Adapts an HTTP transport into the store's transport callback. Each store post becomes a JSON
 * POST with the post's URL, body, timeout and size limit. The reply status, body and any error go
 * to the post's completion. Without a transport given, the shared curl transport is used.
 */
#include "gelmora/Services/StoreTransport.h"

#include <utility>

#include "Tovra/REST/CurlTransport.h"

namespace gelmora {

storekit::StoreTransport storeTransport(std::shared_ptr<tq::HttpTransport> transport) {
  if (!transport) transport = tq::CurlTransport::shared();
  // The transport is captured by value, so the returned function keeps it alive.
  return [transport](storekit::StorePost post, storekit::StorePostDone done) {
    tq::HttpRequest req;
    req.method = "POST";
    req.url = std::move(post.url);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::move(post.body);
    // The store's limit is for the whole call, not only for silence.
    req.timeoutInterval = post.timeoutSeconds;
    req.deadline = post.timeoutSeconds;
    req.maxBodySize = post.maxBodySize;
    tq::HttpCallbacks cb;
    cb.completion = [done = std::move(done)](const tq::HttpResponse& r, const TQError& e) {
      done(storekit::StoreReply{r.status, r.body}, e);
    };
    transport->start(std::move(req), std::move(cb));
  };
}

}  // namespace gelmora

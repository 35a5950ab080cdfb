// The orders page's feed: the account stand-in's orders of the signed-in account, read through
// the web host so that the page asks its own host only.
#include <httplib.h>

#include "standin/AccountServer.h"
#include "standin/WebStandin.h"

namespace standin {

void WebStandin::addOrdersFeed(HttpStandin& server, std::function<std::string()> accountHostPort) {
  server.handle("/in-app/orders.json", [accountHostPort](const Request& request) {
    const auto query = account::decodeForm(request.query);
    const auto code = query.find("logincode");
    const auto uid = code == query.end() ? std::nullopt : uidOfLoginCode(code->second);
    if (!uid) return Reply::json(R"({"error":"login code not readable"})", 400);
    const std::string address = accountHostPort();
    const auto [host, port] = splitHostPort(address);
    if (address.empty() || port <= 0 || port > 65535)
      return Reply::json(R"({"error":"no orders service"})", 502);
    httplib::Client client(host, port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    const httplib::Result r = client.Get("/demo/orders?uid=" + std::to_string(*uid));
    if (!r || r->status != 200) return Reply::json(R"({"error":"orders not reachable"})", 502);
    return Reply::json(r->body);
  });
}

}  // namespace standin

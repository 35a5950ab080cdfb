// standin-web: the brand's web host.
//   standin-web [--port N] [--root DIR]... [--orders-from FILE]
// Serves the files below each DIR (read at start; a later DIR's file replaces an earlier one's at
// the same path) and /sample.png; with --orders-from, the orders page's feed
// "/in-app/orders.json" from the account stand-in whose HOST:PORT FILE holds when the feed is
// asked (the account stand-in starts after this one: its answers name this host).
#include <fstream>
#include <string>
#include <vector>

#include "standin/WebStandin.h"

int main(int argc, char** argv) {
  std::vector<std::string> roots;
  std::string ordersFrom;
  auto server = std::make_shared<standin::HttpStandin>();
  standin::ProgramServer program{[&](int port) -> std::optional<std::string> {
                                   standin::WebStandin::addFile(*server, "/sample.png",
                                                                standin::WebStandin::samplePng(),
                                                                "image/png");
                                   for (const auto& root : roots)
                                     standin::WebStandin::addDirectory(*server, root);
                                   if (!ordersFrom.empty())
                                     standin::WebStandin::addOrdersFeed(*server, [&] {
                                       std::ifstream in(ordersFrom);
                                       std::string address;
                                       std::getline(in, address);
                                       return address;
                                     });
                                   if (!server->start(port)) return std::nullopt;
                                   return server->hostPort();
                                 },
                                 [&] { server->stop(); }};
  return standin::runProgram(argc, argv,
                             {{"--root", "DIR",
                               [&](const std::string& v) {
                                 if (v.empty()) return false;
                                 roots.push_back(v);
                                 return true;
                               }},
                              {"--orders-from", "FILE",
                               [&](const std::string& v) {
                                 if (v.empty()) return false;
                                 ordersFrom = v;
                                 return true;
                               }}},
                             program);
}

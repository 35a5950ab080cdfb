// standin-web: the brand's web host. standin-web [--port N] [--root DIR]...
// Serves the files below each DIR (read at start; a later DIR's file replaces an earlier one's at
// the same path) and /sample.png.
#include <vector>

#include "standin/WebStandin.h"

int main(int argc, char** argv) {
  std::vector<std::string> roots;
  auto server = std::make_shared<standin::HttpStandin>();
  standin::ProgramServer program{[&](int port) -> std::optional<std::string> {
                                   standin::WebStandin::addFile(*server, "/sample.png",
                                                                standin::WebStandin::samplePng(),
                                                                "image/png");
                                   for (const auto& root : roots)
                                     standin::WebStandin::addDirectory(*server, root);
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
                               }}},
                             program);
}

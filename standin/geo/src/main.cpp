// Geo lookup stand-in program: default answers, or with --demo FILE the country, city and address
// of that JSON object ({"country", "city", "ip"}) in the lookup service's answer.
#include <cstdio>
#include <fstream>

#include "standin/GeoStandin.h"

int main(int argc, char** argv) {
  auto state = std::make_shared<standin::GeoStandin::State>();
  auto server = std::make_shared<standin::HttpStandin>();
  standin::ProgramServer program{[&](int port) -> std::optional<std::string> {
                                   standin::GeoStandin::install(*server, state);
                                   if (!server->start(port)) return std::nullopt;
                                   return server->hostPort();
                                 },
                                 [&] { server->stop(); }};
  return standin::runProgram(
      argc, argv,
      {{"--demo", "FILE",
        [&](const std::string& file) {
          std::ifstream in(file);
          auto data = nlohmann::json::parse(in, nullptr, false);
          if (data.is_discarded() || !data.is_object()) {
            std::fprintf(stderr, "standin_geo_server: %s is no JSON object\n", file.c_str());
            return false;
          }
          data.erase("about");
          state->serviceData = std::move(data);
          return true;
        }}},
      program);
}

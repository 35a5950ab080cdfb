// Store stand-in program: a fresh signing key (GET /public-key), and the default catalogue or the
// one of --products FILE ({"products": [{"id", "title", "description", "price", "currency"}]}).
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "standin/StoreStandin.h"

namespace {

// The catalogue of a products file; false when it is not of that shape.
bool readCatalogue(const std::string& file, std::vector<standin::StoreProduct>& out) {
  std::ifstream in(file);
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("products") ||
      !doc["products"].is_array())
    return false;
  for (const auto& p : doc["products"]) {
    if (!p.is_object()) return false;
    standin::StoreProduct product;
    for (auto [key, field] :
         {std::pair{"id", &product.id}, std::pair{"title", &product.title},
          std::pair{"description", &product.description}, std::pair{"price", &product.price},
          std::pair{"currency", &product.currency}}) {
      auto it = p.find(key);
      if (it == p.end()) continue;
      if (!it->is_string()) return false;
      *field = it->get<std::string>();
    }
    if (product.id.empty() || product.price.empty()) return false;
    out.push_back(std::move(product));
  }
  return !out.empty();
}

}  // namespace

int main(int argc, char** argv) {
  standin::StoreStandin store;
  standin::ProgramServer server;
  server.start = [&](int port) -> std::optional<std::string> {
    if (!store.start(port)) return std::nullopt;
    std::printf("public key %s\n", store.publicKeyBase64().c_str());
    std::fflush(stdout);
    return store.server().hostPort();
  };
  server.stop = [&] { store.stop(); };
  return standin::runProgram(
      argc, argv,
      {{"--products", "FILE",
        [&](const std::string& file) {
          std::vector<standin::StoreProduct> products;
          if (!readCatalogue(file, products)) {
            std::fprintf(stderr, "standin-store: %s holds no products list\n", file.c_str());
            return false;
          }
          store.setProducts(std::move(products));
          return true;
        }}},
      server);
}

// A served library for the route tests: the real UI server on a temporary
// library, a seeding connection of its own, and requests that carry the token.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "serve/server.h"
#include "support/http_clients.h"
#include "support/seed.h"
#include "support/ui_server.h"

namespace pellix::test {

class ServedLibrary {
 public:
  ServedLibrary() = default;

  // Starts the server; `base_url` replaces the product service's address.
  void start(std::string base_url = {}) {
    auto state = build_server_state(dir.db_path(), "127.0.0.1:0");
    if (state && !base_url.empty()) state->online->base_url = std::move(base_url);
    server = std::make_unique<TestUiServer>(std::move(state));
  }

  // GET or POST of a path with query; POST bodies are sent as JSON.
  HttpReply call(std::string_view method, std::string_view target, const std::string& body = {}) {
    std::vector<std::string> headers = {"X-Pellix-Token: " + server->token()};
    if (method == "POST") headers.push_back("Content-Type: application/json");
    return http_request(method, server->base_url() + std::string(target), headers, body);
  }
  HttpReply get(std::string_view target) { return call("GET", target); }
  HttpReply post(std::string_view target, const std::string& body) { return call("POST", target, body); }
  nlohmann::json get_json(std::string_view target) { return nlohmann::json::parse(get(target).body); }

  Library& lib() { return dir.lib(); }

  TempLibrary dir;
  std::unique_ptr<TestUiServer> server;
};

// The error body the server answers for a text.
inline std::string error_body(std::string_view text) {
  return nlohmann::json{{"error", std::string(text)}}.dump();
}

}  // namespace pellix::test

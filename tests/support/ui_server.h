// A local UI server for tests: a ServerState (from build_server_state or
// bind_server_state) served on a test thread, stopped by closing its listener
// when the object goes away.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "serve/server.h"

namespace pellix::test {

class TestUiServer {
 public:
  // Serves the state; throws std::runtime_error with the error's technical
  // text when the state could not be built.
  explicit TestUiServer(Result<ServerState> state);
  ~TestUiServer();
  TestUiServer(const TestUiServer&) = delete;
  TestUiServer& operator=(const TestUiServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:{port}".
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_ = 0;
  std::string token_;
  std::shared_ptr<UiListener> listener_;
  std::thread thread_;
};

}  // namespace pellix::test

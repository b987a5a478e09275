// A cpp-httplib server on 127.0.0.1 with a port chosen by the system, run on
// its own thread for one test: plain HTTP, or HTTPS with a given certificate.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace pellix::test {

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  // HTTPS with the PEM certificate and key files.
  LoopbackHttpServer(const std::filesystem::path& cert, const std::filesystem::path& key);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // The server to add routes to, before start().
  httplib::Server& routes() { return *server_; }

  // Binds and starts serving; answers the port. Waits until it accepts.
  int start();
  // Stops and joins (also done by the destructor).
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https for a TLS server), without trailing "/".
  std::string url() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = -1;
  std::thread thread_;
};

// Makes a self-signed certificate for CN=127.0.0.1 with the openssl tool;
// false when that fails.
bool make_self_signed_cert(const std::filesystem::path& cert, const std::filesystem::path& key);

}  // namespace pellix::test

/*
 * Runs an HTTP or HTTPS server for a test: start() binds first and only then hands the listen loop
 * to a thread, and stop() ends that loop before joining the thread.
 */
#include "support/http_server.h"

#include <chrono>

#include "base/process.h"

namespace pellix::test {

LoopbackHttpServer::LoopbackHttpServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackHttpServer::LoopbackHttpServer(const std::filesystem::path& cert, const std::filesystem::path& key)
    : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), tls_(true) {}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

int LoopbackHttpServer::start() {
  // Binding on the calling thread makes the port known at once, and a failed bind returns with no
  // thread to join.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return port_;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Polls for at most 500 × 2 ms, about one second.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return port_;
}

void LoopbackHttpServer::stop() {
  // False before a successful start and after a join, so a second stop() does nothing.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackHttpServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

bool make_self_signed_cert(const std::filesystem::path& cert, const std::filesystem::path& key) {
  ProcessSpec spec;
  // -nodes leaves the key without a passphrase.
  spec.args = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
               "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out", cert.string()};
  auto out = run_process(spec, std::chrono::seconds(60));
  return out && out->status.success();
}

}  // namespace pellix::test

/*
 * Runs serve_ui_requests on its own thread and ends it through a listener shared with the state.
 */
#include "support/ui_server.h"

#include <stdexcept>

namespace pellix::test {

TestUiServer::TestUiServer(Result<ServerState> state) {
  if (!state) throw std::runtime_error(describe_app_error(state.error()));
  port_ = state->port;
  token_ = state->token;
  // Port, token and listener are copied out before the state is moved into the thread.
  listener_ = state->listener;
  thread_ = std::thread(serve_ui_requests, std::move(*state));
}

TestUiServer::~TestUiServer() {
  // Closing must come first, since join waits for serving to return.
  close_ui_listener(*listener_);
  thread_.join();
}

}  // namespace pellix::test

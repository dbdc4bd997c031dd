// `korvane serve`: settles authentication and the listening address, opens the shared engine,
// picks the embedder and reranker, and serves the routes until SIGINT or SIGTERM.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/cli.h"
#include "app/serve/app_state.h"
#include "app/serve/auth_config.h"
#include "app/serve/http_server.h"
#include "types/result.h"

namespace korvane::serve {

// The listening address: `flag` (already checked) when given, else KORVANE_BIND (`env`) when it
// is UTF-8 and, trimmed, a whole IPv4 or IPv6 address, else 127.0.0.1. The result is the
// address's canonical text.
std::string choose_bind_address(const std::optional<std::string>& flag,
                                std::optional<std::string_view> env);
// 127.0.0.0/8 or exactly ::1; 0.0.0.0, :: and IPv4-mapped forms are not loopback.
bool is_loopback(const std::string& address);
// The refusal to listen beyond this host without authentication.
Status check_exposure(const AuthConfig& auth, const std::string& address);
// "127.0.0.1:7717", or "[::1]:8080" for IPv6.
std::string socket_address_text(const std::string& address, uint16_t port);

// The command: start-up steps, then run_server.
Status run_serve(const app::ServeCmd& cmd, const std::string& data_dir);

// Opens the engine, builds the state and the routes, binds, announces "serving on http://{}"
// with the bound port, and serves until SIGINT or SIGTERM (success) or a failure.
Status run_server(const std::string& data_dir, AuthConfig auth, AclUsers users, uint16_t port,
                  const std::string& bind_address);

// A server over a prepared state on a background thread, for tests and benchmarks.
class RunningServer {
 public:
  static Result<std::unique_ptr<RunningServer>> start(AppState state, const std::string& address,
                                                      uint16_t port, ServerLimits limits = {});
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  uint16_t port() const { return server_->port(); }
  // "http://127.0.0.1:PORT".
  std::string url() const;

 private:
  RunningServer() = default;
  std::string address_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

}  // namespace korvane::serve

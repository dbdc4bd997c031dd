// Test helper: a stand-in OIDC provider on 127.0.0.1 serving its discovery document and a JWKS
// that tests replace, take down or give a Cache-Control header, counting the JWKS requests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "types/json.h"

namespace korvane::serve::testing {

class OidcProvider {
 public:
  OidcProvider() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      if (req.path == "/.well-known/openid-configuration") {
        res.set_content(Json{{"issuer", issuer_name_}, {"jwks_uri", base() + "/jwks"}}.dump(),
                        "application/json");
        return;
      }
      if (req.path == "/jwks") {
        ++jwks_requests_;
        res.status = jwks_status_;
        if (!cache_control_.empty()) res.set_header("Cache-Control", cache_control_);
        res.set_content(jwks_body_, "application/json");
        return;
      }
      res.status = 404;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only takes effect once the accept loop runs; wait for it (bounded).
    for (int i = 0; i < 2000 && port_ > 0 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    issuer_name_ = base();
  }
  ~OidcProvider() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  OidcProvider(const OidcProvider&) = delete;
  OidcProvider& operator=(const OidcProvider&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_keys(const Json& keys) {
    std::lock_guard<std::mutex> lock(mu_);
    jwks_status_ = 200;
    jwks_body_ = Json{{"keys", keys}}.dump();
  }
  void set_jwks(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    jwks_status_ = status;
    jwks_body_ = std::move(body);
  }
  // The Cache-Control header of the JWKS replies; none when empty.
  void set_cache_control(std::string value) {
    std::lock_guard<std::mutex> lock(mu_);
    cache_control_ = std::move(value);
  }
  void set_issuer_name(std::string name) {
    std::lock_guard<std::mutex> lock(mu_);
    issuer_name_ = std::move(name);
  }
  int jwks_requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return jwks_requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string issuer_name_;
  std::string jwks_body_ = R"({"keys":[]})";
  std::string cache_control_;
  int jwks_status_ = 200;
  int jwks_requests_ = 0;
};

}  // namespace korvane::serve::testing

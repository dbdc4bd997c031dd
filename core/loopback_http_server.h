// A scripted HTTP server on 127.0.0.1 for tests and benchmarks (header-only; link cpp-httplib).
// It listens on a free port from construction to destruction, records every request (method,
// path, headers, body) and answers each with the reply that `handler` gives, or with the
// scripted replies in turn (the last one repeats).
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane {

class LoopbackHttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    httplib::Headers headers;  // names compared without regard to case
    std::string body;

    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  using Handler = std::function<Reply(const Request&)>;

  LoopbackHttpServer() {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      Request r{req.method, req.path, req.headers, req.body};
      Handler handler;
      Reply reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(r);
        handler = handler_;
        if (!handler) {
          if (!script_.empty()) {
            reply = script_[std::min(next_, script_.size() - 1)];
            ++next_;
          } else {
            reply = Reply{404, "no reply scripted", "text/plain"};
          }
        }
      }
      if (handler) reply = handler(r);
      res.status = reply.status;
      res.set_content(reply.body, reply.content_type.c_str());
    };
    server_.Get(".*", serve);
    server_.Post(".*", serve);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only takes effect once the accept loop runs; wait for it (bounded).
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~LoopbackHttpServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // 0 when no port could be bound.
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replies served in turn; the last one repeats. Clears the recorded requests.
  void script(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(replies);
    next_ = 0;
    handler_ = nullptr;
    requests_.clear();
  }
  // A reply computed from each request (called on the server's threads). Clears the requests.
  void set_handler(Handler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(handler);
    requests_.clear();
  }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Reply> script_;
  size_t next_ = 0;
  Handler handler_;
  std::vector<Request> requests_;
};

}  // namespace korvane

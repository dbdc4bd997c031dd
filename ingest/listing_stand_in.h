// Test helper: a stand-in for the GitHub and Azure DevOps REST services on 127.0.0.1 (a free
// port), recording each request's target (path and query) and headers and answering from a
// handler. Header-only; the tests that include it link cpp-httplib.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::ingest::testing {

class ListingStandIn {
 public:
  struct Request {
    std::string target;  // path and query, as sent
    httplib::Headers headers;
    bool has(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  struct Reply {
    int status = 200;
    std::string body = "[]";
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit ListingStandIn(Handler handler) : handler_(std::move(handler)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Request r{req.target, req.headers};
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(r);
      }
      Reply reply = handler_(r);
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 2000 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ListingStandIn() {
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ListingStandIn(const ListingStandIn&) = delete;
  ListingStandIn& operator=(const ListingStandIn&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const Request& r : requests()) out.push_back(r.target);
    return out;
  }
  // For a handler that stays silent: waits until the stand-in is torn down (at most `max`).
  void stay_silent(std::chrono::milliseconds max) const {
    auto end = std::chrono::steady_clock::now() + max;
    while (!stopping_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  Handler handler_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::atomic<bool> stopping_{false};
};

// A GitHub listing page of `n` repositories named <prefix><first>...; clone URLs from `url_of`.
inline std::string github_page(
    int first, int n, const std::string& prefix = "r",
    const std::function<std::string(const std::string&)>& url_of = [](const std::string& name) {
      return "https://github.com/o/" + name + ".git";
    }) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    std::string name = prefix + std::to_string(first + i);
    out += (i ? "," : "") + std::string("{\"name\":\"") + name + "\",\"clone_url\":\"" +
           url_of(name) + "\"}";
  }
  return out + "]";
}

}  // namespace korvane::ingest::testing

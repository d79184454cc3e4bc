#include "main/server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "importer/importer.h"
#include "main/home.h"
#include "main/page_format.h"
#include "main/static_files.h"

namespace tw {
namespace {

// Every connection on a thread of its own: a fixed pool lets a few slow handlers or idle
// keep-alive connections hold up every other request. shutdown() waits for the running
// connections, which end soon after the listener closes.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(state_->mu);
      state_->active++;
    }
    try {
      std::thread([state = state_, fn = std::move(fn)]() mutable { run(*state, fn); }).detach();
    } catch (const std::system_error&) {
      // Out of threads: serve this connection on the listener's thread rather than drop it.
      run(*state_, fn);
    }
  }

  void shutdown() override {
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [this] { return state_->active == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    int active = 0;
  };

  static void run(State& state, std::function<void()>& fn) {
    fn();
    fn = nullptr;
    std::lock_guard lock(state.mu);
    if (--state.active == 0) state.idle.notify_all();
  }

  // Shared with the threads, so the last of them may outlive the queue.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The path as a URL path: the bytes a path may hold unescaped stay, every other byte is %XX.
std::string escapePath(std::string_view path) {
  static constexpr std::string_view keep = "-_.~$&+,/:;=@";
  std::string out;
  for (char c : path) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

void redirect(const httplib::Request& req, httplib::Response& res, std::string_view path) {
  std::string location = escapePath(path);
  if (auto q = req.target.find('?'); q != std::string::npos) location += req.target.substr(q);
  res.status = 301;
  res.set_header("Location", location);
  if (req.method == "GET" || req.method == "HEAD")
    res.set_content("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n",
                    "text/html; charset=utf-8");
}

bool isSubtree(std::string_view pattern) { return endsWith(pattern, "/"); }

// The route whose pattern matches `path` best: the exact pattern, else the longest subtree.
const Route* match(const std::vector<Route>& routes, std::string_view path) {
  const Route* best = nullptr;
  for (const auto& r : routes) {
    bool hit = isSubtree(r.pattern) ? startsWith(path, r.pattern) : path == r.pattern;
    if (hit && (!best || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

bool hasPattern(const std::vector<Route>& routes, std::string_view pattern) {
  for (const auto& r : routes)
    if (r.pattern == pattern) return true;
  return false;
}

void dispatch(const std::vector<Route>& routes, const httplib::Request& req,
              httplib::Response& res) {
  std::string path = cleanRequestPath(req.path);
  // "/static" names the folder: send the browser to it when only the subtree is routed.
  if (!hasPattern(routes, path) && hasPattern(routes, path + "/"))
    return redirect(req, res, path + "/");
  if (path != req.path) return redirect(req, res, path);
  if (const Route* r = match(routes, path)) return r->handler(req, res);
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

void setListenOptions(socket_t sock) {
  int yes = 1, no = 0;
  // No SO_REUSEPORT: a second instance must fail to bind instead of sharing the port.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Every interface means IPv4 and IPv6 alike; this fails harmlessly on an IPv4 socket.
  setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
}

}  // namespace

std::vector<Route> routeTable(std::shared_ptr<const PageTemplate> page) {
  Handler home = [page](const httplib::Request& req, httplib::Response& res) {
    handleHome(*page, req, res);
  };
  // The Discover endpoints answer with the home page until they are wired in here.
  return {
      {"/static/", serveStatic},
      {"/", home},
      {"/run", handleRun},
      {"/discover/search", home},
      {"/discover/fetch", home},
      {"/discover/fetch/artist", home},
      {"/discover/fetch/status", home},
      {"/discover/fetch/list", home},
  };
}

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string clean = cleanPath(path[0] == '/' ? std::string(path) : "/" + std::string(path));
  if (endsWith(path, "/") && clean != "/") clean += '/';
  return clean;
}

std::unique_ptr<httplib::Server> newServer(std::vector<Route> routes) {
  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [] { return new ThreadPerConnection; };
  server->set_tcp_nodelay(true);
  // No limit on how long a handler runs. The socket limits only end connections that stall
  // mid-request or sit idle, which would otherwise keep their threads for good.
  server->set_read_timeout(30);
  server->set_write_timeout(30);
  server->set_keep_alive_timeout(5);
  server->set_keep_alive_max_count(1000);
  // Request bodies are read into memory before routing; the largest the service takes is a
  // small JSON object.
  server->set_payload_max_length(8 << 20);

  auto table = std::make_shared<const std::vector<Route>>(std::move(routes));
  Handler h = [table](const httplib::Request& req, httplib::Response& res) {
    dispatch(*table, req, res);
  };

  server->set_pre_routing_handler([h](const httplib::Request& req, httplib::Response& res) {
    // A request that gives no body length and no chunked body has no body (a bare
    // `curl -X POST`); the library would otherwise wait for one and answer 400.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
      const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
    // The library keeps no handlers for TRACE and CONNECT and refuses them; they are routed like
    // every other method. This runs before a body would be read, so only bodiless ones are.
    if ((req.method == "TRACE" || req.method == "CONNECT") &&
        req.get_header_value("Content-Length") == "0" && !req.has_header("Transfer-Encoding")) {
      h(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const std::string any = "[\\s\\S]*";  // every path, line breaks included
  server->Get(any, h).Post(any, h).Put(any, h).Delete(any, h).Patch(any, h).Options(any, h);
  return server;
}

Result<int> bindServer(httplib::Server& server, const std::string& addr) {
  auto colon = addr.rfind(':');
  int port = -1;
  if (colon != std::string::npos) {
    const char* end = addr.data() + addr.size();
    if (auto [p, ec] = std::from_chars(addr.data() + colon + 1, end, port);
        ec != std::errc() || p != end)
      port = -1;
  }
  if (port < 0 || port > 65535) return Error::make("listen tcp " + addr + ": invalid port");
  std::string host = addr.substr(0, colon);

  socket_t sock = INVALID_SOCKET;  // the last socket offered for binding is the bound one
  server.set_socket_options([&sock](socket_t s) {
    setListenOptions(s);
    sock = s;
  });
  auto bind = [&](const std::string& h) {
    errno = 0;
    if (port == 0) return server.bind_to_any_port(h);
    return server.bind_to_port(h, port) ? port : -1;
  };
  int bound = bind(host.empty() ? "::" : host);
  if (bound < 0 && host.empty() && errno == EAFNOSUPPORT) bound = bind("0.0.0.0");  // no IPv6
  server.set_socket_options(setListenOptions);
  if (bound < 0) {
    int err = errno;
    Error cause = err ? Error::fromErrno("bind", err) : Error::make("bind failed");
    return wrap(cause, "listen tcp " + addr);
  }
  // The library listens with a backlog of 5, which drops connections that arrive in a burst
  // (a page and its assets, a few polling tabs) and leaves them to retry a second later.
  if (::listen(sock, SOMAXCONN) != 0)
    return wrap(Error::fromErrno("listen", errno), "listen tcp " + addr);
  return bound;
}

}  // namespace tw

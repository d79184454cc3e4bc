#include "base/http_client.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/text.h"

namespace tw {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// The answer's body as it arrives, decoded, up to its bound.
struct bodySink {
  std::string* body;
  size_t limit;
  bool overLimit = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<bodySink*>(user);
  size_t len = size * n;
  if (len > sink->limit - sink->body->size()) {
    sink->overLimit = true;
    return 0;  // anything but `len` ends the transfer
  }
  sink->body->append(data, len);
  return len;
}

// "16 MiB" for a whole number of MiB, else the bytes.
std::string sizeText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<HttpHeaders*>(user);
  std::string_view line(data, size * n);
  if (startsWith(line, "HTTP/")) {
    headers->clear();  // a new answer begins (after a redirect or a 100 Continue)
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

// The kept transfers. Each easy handle keeps the connections it opened in its own cache and is
// used by one thread at a time: a request takes one out of `idle` (or makes a new one) and hands
// it back when it is done. Closing the kept connections cleans up the idle handles and moves to a
// new generation; a handle of an older generation still in a transfer is cleaned up when it comes
// back instead of being kept.
struct handlePool {
  std::mutex mu;
  std::vector<CURL*> idle;
  uint64_t generation = 0;
};

// More idle handles than this are cleaned up on return: enough for the requests the service runs
// at once in ordinary use, each handle keeping at most libcurl's default of 5 connections.
constexpr size_t kMaxIdleHandles = 32;

// Never destroyed: a detached task may still be in a transfer while the process exits.
handlePool& pool() {
  static handlePool& p = *new handlePool;
  return p;
}

struct keptHandle {
  CURL* h = nullptr;
  uint64_t generation = 0;
};

keptHandle takeHandle() {
  keptHandle k;
  {
    std::lock_guard lock(pool().mu);
    k.generation = pool().generation;
    if (!pool().idle.empty()) {
      k.h = pool().idle.back();  // the latest used: the likeliest to hold a live connection
      pool().idle.pop_back();
      return k;
    }
  }
  k.h = curl_easy_init();
  return k;
}

void giveBack(keptHandle k) {
  // Forgets every option (pointers into the finished request among them), keeps the connections.
  curl_easy_reset(k.h);
  {
    std::lock_guard lock(pool().mu);
    if (k.generation == pool().generation && pool().idle.size() < kMaxIdleHandles) {
      pool().idle.push_back(k.h);
      return;
    }
  }
  curl_easy_cleanup(k.h);
}

// "30 s", "0.3 s".
std::string secondsText(long ms) { return fmt::format("{:g} s", static_cast<double>(ms) / 1000); }

constexpr long kConnectSeconds = 30;
constexpr long kNoDataSeconds = 120;

// What went wrong, in this service's words. `elapsedMs` tells the time limits apart: the whole
// deadline if it has passed, else the wait for data once that could have run out, else connecting.
std::string failureText(CURLcode rc, CURL* h, const outgoingRequest& req, const bodySink& sink,
                        long elapsedMs) {
  if (sink.overLimit) return "answer larger than " + sizeText(req.maxAnswer);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "host not found";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxy not found";
    case CURLE_COULDNT_CONNECT: {
      long osErrno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
      if (osErrno == ECONNREFUSED) return "connection refused";
      if (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH) return "host unreachable";
      return "cannot connect";
    }
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl's clock may read a little less than ours: a margin of 5 %.
      if (req.deadlineMs > 0 && elapsedMs >= req.deadlineMs - req.deadlineMs / 20 - 5)
        return "not complete within " + secondsText(req.deadlineMs);
      if (elapsedMs >= kNoDataSeconds * 1000)
        return "no data received for " + secondsText(kNoDataSeconds * 1000);
      return "cannot connect within " + secondsText(kConnectSeconds * 1000);
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS handshake failed";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "TLS certificate not trusted";
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return "TLS setup failed";
    case CURLE_GOT_NOTHING:
      return "connection closed without an answer";
    case CURLE_SEND_ERROR:
      return "connection lost while sending";
    case CURLE_RECV_ERROR:
      return "connection lost while receiving";
    case CURLE_PARTIAL_FILE:
      return "answer cut short";
    case CURLE_TOO_MANY_REDIRECTS:
      return "more than 10 redirects";
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // Also what a reply without an HTTP status line and a redirect to another scheme give.
      std::string scheme = toLower(req.url.substr(0, req.url.find(':')));
      if (scheme != "http" && scheme != "https") return "not an http or https URL";
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 300 && status < 400) return "redirected to a URL that is not http or https";
      return "answer is not HTTP";
    }
    case CURLE_URL_MALFORMAT:
      return "malformed URL";
    case CURLE_BAD_CONTENT_ENCODING:
      return "answer's compression is broken";
    case CURLE_WEIRD_SERVER_REPLY:
      return "answer is not HTTP";
    case CURLE_OUT_OF_MEMORY:
      return "out of memory";
    default:
      return fmt::format("transfer failed (curl error {})", static_cast<int>(rc));
  }
}

}  // namespace

void httpCloseIdleConnections() {
  std::vector<CURL*> old;
  {
    std::lock_guard lock(pool().mu);
    old.swap(pool().idle);
    pool().generation++;
  }
  for (CURL* h : old) curl_easy_cleanup(h);  // closes its connections
}

Result<outgoingResponse> httpDo(const outgoingRequest& req) {
  globalInit();
  keptHandle kept = takeHandle();
  CURL* h = kept.h;
  if (!h) return Error::make(req.method + " " + req.url + ": cannot start transfer");

  outgoingResponse resp;
  bodySink sink{&resp.body, req.maxAnswer};
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  hdrs = curl_slist_append(hdrs, "Expect:");
  bool emptyBody = req.body.empty() && (req.method == "POST" || req.method == "PUT");
  bool typed = std::any_of(req.headers.begin(), req.headers.end(),
                           [](const auto& h) { return toLower(h.first) == "content-type"; });
  // An empty body still says so ("Content-Length: 0") but declares no type of its own: peers
  // that take only JSON refuse a request typed as a form.
  if (emptyBody && !typed) hdrs = curl_slist_append(hdrs, "Content-Type:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kNoDataSeconds);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.headers);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (emptyBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  }
  if (req.deadlineMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.deadlineMs);

  auto start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(h);
  Error err;
  if (rc != CURLE_OK) {
    long elapsedMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count());
    err = Error::make(req.method + " " + req.url + ": " +
                      failureText(rc, h, req, sink, elapsedMs));
  } else {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    char* eff = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
    resp.finalUrl = eff ? eff : req.url;
  }
  giveBack(kept);
  curl_slist_free_all(hdrs);
  if (err) return err;
  return resp;
}

}  // namespace tw

#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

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

// The kept connections: libcurl's share interface holds them for every transfer that is given the
// share, under the locks below. A replaced pool is cleaned up, closing its connections, when the
// last transfer holding it ends.
struct connectionPool {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

void lockPool(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
  static_cast<connectionPool*>(pool)->locks[data].lock();
}

void unlockPool(CURL*, curl_lock_data data, void* pool) {
  static_cast<connectionPool*>(pool)->locks[data].unlock();
}

std::shared_ptr<connectionPool> newPool() {
  std::shared_ptr<connectionPool> pool(new connectionPool, [](connectionPool* p) {
    if (p->share) curl_share_cleanup(p->share);
    delete p;
  });
  pool->share = curl_share_init();
  if (!pool->share) return nullptr;  // transfers then open connections of their own
  curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, lockPool);
  curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, unlockPool);
  curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  return pool;
}

// Never destroyed: a detached task may still be in a transfer while the process exits.
std::mutex& poolMu = *new std::mutex;
std::shared_ptr<connectionPool>& currentPool = *new std::shared_ptr<connectionPool>;

std::shared_ptr<connectionPool> sharedPool() {
  std::lock_guard lock(poolMu);
  if (!currentPool) currentPool = newPool();
  return currentPool;
}

// "GET" -> "Get", as transport errors name the method.
std::string methodWord(const std::string& m) {
  std::string w = toLower(m);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

}  // namespace

void httpCloseIdleConnections() {
  std::shared_ptr<connectionPool> old;  // let go of after the lock
  std::lock_guard lock(poolMu);
  old.swap(currentPool);
}

Result<HttpResponse> httpDo(const HttpRequest& req) {
  globalInit();
  // Held until the transfer has ended: the pool outlives every transfer that uses it.
  std::shared_ptr<connectionPool> pool = sharedPool();
  CURL* h = curl_easy_init();
  if (!h)
    return Error::make(methodWord(req.method) + " " + quoteQ(req.url) + ": cannot start transfer");

  HttpResponse resp;
  bodySink sink{&resp.body, req.maxAnswer};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  hdrs = curl_slist_append(hdrs, "Expect:");
  bool emptyBody = req.body.empty() && (req.method == "POST" || req.method == "PUT");
  bool typed = std::any_of(req.headers.begin(), req.headers.end(),
                           [](const auto& h) { return toLower(h.first) == "content-type"; });
  // An empty body still says so ("Content-Length: 0") but declares no type of its own: peers
  // that take only JSON refuse a request typed as a form.
  if (emptyBody && !typed) hdrs = curl_slist_append(hdrs, "Content-Type:");

  if (pool) curl_easy_setopt(h, CURLOPT_SHARE, pool->share);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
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

  CURLcode rc = curl_easy_perform(h);
  Error err;
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (sink.overLimit) why = "answer larger than " + sizeText(req.maxAnswer);
    err = Error::make(methodWord(req.method) + " " + quoteQ(req.url) + ": " + why);
  } else {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    char* eff = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
    resp.finalUrl = eff ? eff : req.url;
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  if (err) return err;
  return resp;
}

}  // namespace tw

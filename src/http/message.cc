/*
 * Splits and decodes a request's target, looks up headers, and fills in answers. setTarget cuts
 * the target into a decoded path and a still encoded query, which queryValue decodes on each call.
 * Header names are compared through sameName, so their letter case does not matter, while query
 * names must match exactly. Both answer helpers end in setContent, which also drops a shared body
 * set earlier.
 */
#include <algorithm>
#include <cctype>

#include "http/http.h"

namespace tw {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // The size check must come first: std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The result points into `headers` and holds only until that list changes.
const std::string* find(const httpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return &v;
  return nullptr;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte; a "%" not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string: for "%4" alone, 0 + 2 < 2 fails and the "%" is
    // copied.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // With the loop's ++i this passes the whole escape, so decoded bytes are not decoded
        // again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out += plusIsSpace && s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

}  // namespace

void httpRequest::setTarget(std::string t) {
  target = std::move(t);
  auto q = target.find('?');
  // Cutting before decoding lets "%3F" put a "?" in the path without starting a query. Without a
  // "?", q is npos and substr takes the whole target.
  path = percentDecode(std::string_view(target).substr(0, q), false);
  query = q == std::string::npos ? "" : target.substr(q + 1);
}

std::string_view httpRequest::header(std::string_view name) const {
  const std::string* v = find(headers, name);
  return v ? std::string_view(*v) : std::string_view();
}

bool httpRequest::hasHeader(std::string_view name) const { return find(headers, name) != nullptr; }

std::string httpRequest::queryValue(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    // Without "=", eq is npos and the whole pair is the name.
    if (percentDecode(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
  }
  return "";
}

void httpResponse::setHeader(std::string_view name, std::string value) {
  // The replaced header moves to the end of the list.
  removeHeader(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void httpResponse::removeHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return sameName(h.first, name); });
}

std::string_view httpResponse::header(std::string_view name) const {
  const std::string* v = find(headers, name);
  return v ? std::string_view(*v) : std::string_view();
}

void httpResponse::setContent(std::string b, std::string_view contentType) {
  body = std::move(b);
  sharedBody = nullptr;
  setHeader("Content-Type", std::string(contentType));
}

void httpResponse::setSharedContent(std::shared_ptr<const std::string> b,
                                    std::string_view contentType) {
  body.clear();
  sharedBody = std::move(b);
  setHeader("Content-Type", std::string(contentType));
}

void refuse(httpResponse& res, int status, std::string_view message) {
  res.status = status;
  res.removeHeader("Content-Length");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setContent(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void answerJson(httpResponse& res, const ojson& value) {
  res.status = 200;
  res.setContent(writeJson(value) + "\n", "application/json");
}

bool crossOrigin(const httpRequest& req) {
  if (req.hasHeader("Sec-Fetch-Site")) {
    std::string_view site = req.header("Sec-Fetch-Site");
    return !sameName(site, "same-origin") && !sameName(site, "none");
  }
  if (!req.hasHeader("Origin")) return false;
  // "scheme://host[:port]"; "null" and anything else without an authority is another origin.
  std::string_view origin = req.header("Origin");
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return true;
  std::string_view host = req.header("Host");
  return host.empty() || !sameName(origin.substr(sep + 3), host);
}

}  // namespace tw

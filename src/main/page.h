// The service's one page: the embedded template "index.html.tmpl" and what one rendering of it
// receives. The template engine is logic-less, so the values the page needs computed (the start
// time, the run's length, the step cells, the badge and pill choices) are prepared here as the
// rendering's view.
#pragma once

#include <kainjow/mustache.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "importer/session.h"

namespace tw {

// The build's version text, "dev" unless the build sets TARNWICK_VERSION.
#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "dev"
#endif
inline constexpr std::string_view version = TARNWICK_VERSION;

// What one rendering of the page receives.
struct templateData {
  bool Running = false;                          // a batch import is in progress
  std::string Version;                           // `version`
  std::shared_ptr<const ImportSession> Session;  // the last finished run, or null
  runProgress Progress;                          // how far the running import is
};

// A parsed page template. Rendering leaves it unchanged, so one instance serves concurrent
// requests.
class PageTemplate {
 public:
  // Parses `source` as the template named `name`; the error is the parse error.
  static Result<PageTemplate> parse(std::string_view name, std::string_view source);
  // The embedded "index.html.tmpl".
  static Result<PageTemplate> parseEmbedded();

  // Appends the rendered page to `out`. On a failure `out` keeps what was rendered before it.
  Error render(const templateData& data, std::string& out) const;

 private:
  explicit PageTemplate(kainjow::mustache::mustache tmpl) : tmpl_(std::move(tmpl)) {}
  kainjow::mustache::mustache tmpl_;
};

// The view of `data` the template reads; the functions of the page are part of it.
kainjow::mustache::data pageView(const templateData& data);

}  // namespace tw

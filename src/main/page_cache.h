// The home page kept as rendered. A published session never changes, so the page for one state
// of the batch import (its last session, whether a run is in progress and how far it is) is
// rendered once, at the first request that finds that state, and every later request for it is
// answered from memory.
//
//   pageCache cache(tmpl);
//   std::shared_ptr<const std::string> html = cache.page(readRunState());
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/thread_annotations.h"
#include "importer/session.h"
#include "main/page.h"

namespace tw {

class pageCache {
 public:
  explicit pageCache(std::shared_ptr<const PageTemplate> tmpl) : tmpl_(std::move(tmpl)) {}
  pageCache(const pageCache&) = delete;
  pageCache& operator=(const pageCache&) = delete;

  // The page for `state`. A rendering that fails is logged as "Template error: ERR" and kept by
  // nobody: the page is what was rendered before the failure, and the next request renders
  // again. Safe from any number of threads; a burst of requests for a new state renders it once.
  std::shared_ptr<const std::string> page(const RunState& state) EXCLUDES(renderMu_, mu_);
  // The page for `state` when it is rendered already, else nullptr; never waits for a rendering.
  std::shared_ptr<const std::string> kept(const RunState& state) EXCLUDES(mu_);

 private:
  // The page of the last state rendered without failure; it holds on to that state's session, so
  // no later session can take its address.
  struct entry {
    std::shared_ptr<const ImportSession> session;
    bool running = false;
    runProgress progress;
    std::shared_ptr<const std::string> html;
  };
  std::shared_ptr<const PageTemplate> tmpl_;
  // Lock order: renderMu_ before mu_. mu_ is held only to read or replace `last_`; renderMu_ over
  // a rendering, so that requests for the same new state wait for it instead of each rendering.
  mutex renderMu_ ACQUIRED_BEFORE(mu_);
  mutex mu_;
  entry last_ GUARDED_BY(mu_);
};

}  // namespace tw

#include "main/page_cache.h"

#include "base/console.h"

namespace tw {

// Every part of the state that the page shows must take part in this comparison.
std::shared_ptr<const std::string> pageCache::kept(const RunState& state) {
  mutexLock lock(mu_);
  if (last_.html && last_.session == state.session && last_.running == state.running &&
      last_.progress == state.progress)
    return last_.html;
  return nullptr;
}

std::shared_ptr<const std::string> pageCache::page(const RunState& state) {
  if (auto html = kept(state)) return html;
  mutexLock rendering(renderMu_);
  if (auto html = kept(state)) return html;  // rendered while this request waited
  auto html = std::make_shared<std::string>();
  templateData data{state.running, std::string(version), state.session, state.progress};
  if (auto err = tmpl_->render(data, *html); err) {
    logLine({"Template error:", err.text()});
    return html;
  }
  mutexLock lock(mu_);
  last_ = {state.session, state.running, state.progress, html};
  return html;
}

}  // namespace tw

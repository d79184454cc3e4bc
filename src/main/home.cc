#include "main/home.h"

#include "base/console.h"

namespace tw {

void handleHome(const PageTemplate& tmpl, const httpRequest&, httpResponse& res) {
  RunState state = readRunState();
  templateData data{state.running, std::string(version), state.session, state.progress};
  std::string html;
  if (auto err = tmpl.render(data, html); err) logLine({"Template error:", err.text()});
  res.setContent(std::move(html), "text/html; charset=utf-8");
}

}  // namespace tw

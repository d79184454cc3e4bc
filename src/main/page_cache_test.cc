/*
 * Checks the page cache against direct renderings of the same template. A fixed list of run states
 * goes through one cache, and each page must equal a fresh rendering in its bytes and, when asked
 * for again at once, be the same object. A second test uses a template that fails halfway, to show
 * that a failed page is returned and logged but not stored.
 */
#include "main/page_cache.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tw {
namespace {

std::shared_ptr<const PageTemplate> embedded() {
  // Parsed at the first call and shared afterwards, so cached and fresh pages come from the same
  // template.
  static const auto tmpl = std::make_shared<const PageTemplate>(*PageTemplate::parseEmbedded());
  return tmpl;
}

std::string rendered(const RunState& state) {
  std::string html;
  // An Error converts to true when it holds a failure, so a successful rendering is the false
  // case.
  EXPECT_FALSE(embedded()->render(
      {state.running, std::string(version), state.session, state.progress}, html));
  return html;
}

std::shared_ptr<const ImportSession> sessionNamed(const std::string& name) {
  auto s = std::make_shared<ImportSession>();
  s->StartedAt = Clock::now();
  s->FinishedAt = s->StartedAt + std::chrono::seconds(3);
  auto a = std::make_shared<AlbumResult>();
  a->Name = name;
  a->Path = "/import/" + name;
  s->Albums.push_back(a);
  return s;
}

TEST(PageCache, EachStateIsRenderedOnceWithTheBytesOfAFreshRendering) {
  pageCache cache(embedded());
  auto first = sessionNamed("First"), second = sessionNamed("Second");
  // Each state differs from the one before in at least one of the three compared values: run flag,
  // progress or session.
  const RunState states[] = {
      {false, nullptr, {}},
      {true, nullptr, {}},
      {true, nullptr, {"Alpha", 0, 2}},
      {true, nullptr, {"Beta", 1, 2}},
      {false, first, {}},
      {true, first, {}},
      {false, second, {}},
  };
  for (const auto& state : states) {
    auto html = cache.page(state);
    EXPECT_EQ(*html, rendered(state));
    if (state.running && state.progress.total > 0) {
      EXPECT_NE(html->find(state.progress.album), std::string::npos) << "progress not shown";
    }
    // Compares pointers, not text: a second rendering would give equal bytes in another string.
    EXPECT_EQ(cache.page(state), html) << "rendered again for the same state";
  }
  // Back to an earlier state: the same bytes again.
  EXPECT_EQ(*cache.page(states[4]), rendered(states[4]));
}

// What the standard logger writes (to standard error) while `f` runs.
template <class F>
std::string loggedBy(F f) {
  testing::CaptureStream log(stderr);
  f();
  return log.text();
}

TEST(PageCache, AFailedRenderingIsLoggedEveryTimeAndSendsWhatWasWritten) {
  // A function used as a plain value is an error of the engine at render time.
  auto tmpl = PageTemplate::parse("t", "<p>{{Version}}</p>\n{{not}}tail");
  ASSERT_TRUE(tmpl);
  pageCache cache(std::make_shared<const PageTemplate>(std::move(*tmpl)));
  std::shared_ptr<const std::string> a, b;
  std::string text = loggedBy([&] {
    a = cache.page({false, nullptr, {}});
    b = cache.page({false, nullptr, {}});
  });
  EXPECT_EQ(*a, "<p>" + std::string(version) + "</p>\n");
  EXPECT_EQ(*b, *a);
  // Both strings are still held here, so different pointers prove that two renderings took place.
  EXPECT_NE(a, b);
  size_t first = text.find("Template error:");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("Template error:", first + 1), std::string::npos) << text;
}

}  // namespace
}  // namespace tw

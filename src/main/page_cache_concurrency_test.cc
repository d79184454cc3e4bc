#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "main/page_cache.h"

namespace tw {
namespace {

// Requests for states that keep changing, from many threads at once: each gets the page of the
// state it asked for, whichever rendering it meets.
TEST(PageCacheConcurrency, EveryRequestGetsThePageOfItsState) {
  auto tmpl = std::make_shared<const PageTemplate>(*PageTemplate::parseEmbedded());
  std::vector<RunState> states;
  std::vector<std::string> expected;
  for (int i = 0; i < 3; i++) {
    auto s = std::make_shared<ImportSession>();
    s->StartedAt = Clock::now();
    auto a = std::make_shared<AlbumResult>();
    a->Name = "Album " + std::to_string(i);
    s->Albums.push_back(a);
    for (bool running : {false, true}) states.push_back({running, s, {}});
  }
  for (const auto& st : states) {
    std::string html;
    ASSERT_FALSE(tmpl->render({st.running, std::string(version), st.session, {}}, html));
    expected.push_back(html);
  }

  pageCache cache(tmpl);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; i++) {
        size_t k = static_cast<size_t>(i / 10 + t) % states.size();
        if (*cache.page(states[k]) != expected[k]) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tw

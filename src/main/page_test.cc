/*
 * Renders the page template for hand-built data and compares fragments of the resulting HTML. Most
 * tests fill an AlbumResult, wrap it in a finished session with sessionOf and pass it through
 * renderSession and render, which share one parsed template and strip the line breaks between
 * tags. The expectations therefore depend on the exact order of elements and on the spaces inside
 * a line. Table-driven tests pair an input with the markup it must give. The PageTemplate tests at
 * the end parse small templates of their own to look at parse errors, negation and render errors.
 */
#include "main/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/text.h"
#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The page with the line breaks and indentation between tags removed, so that expectations can
// spell out element sequences. Spaces inside a line are kept: they are part of the texts.
std::string render(const templateData& data) {
  // Parsed on the first call and kept for the whole test program, so all later calls render with
  // the same template.
  static const PageTemplate tmpl = *PageTemplate::parseEmbedded();
  std::string html;
  // The returned Error is true on failure, so EXPECT_FALSE asks for success. An ASSERT macro can't
  // stand here, because it returns without a value and this function returns a string.
  EXPECT_FALSE(tmpl.render(data, html));
  // At least one line break is needed for a match: ">\n    <" becomes "><", while "> <" on one
  // line stays. The InfoCards expectations count on such single spaces between spans.
  return std::regex_replace(html, std::regex(">\\s*\\n\\s*<"), "><");
}

// Leaves the progress field empty. The running test fills templateData itself, since it needs a
// progress value.
std::string renderSession(std::shared_ptr<ImportSession> session, bool running = false) {
  return render({running, "dev", std::move(session), {}});
}

// Takes the albums by value so that each can be moved into its own shared object. The finish time
// is set 61 seconds after the start, which makes this a completed run.
std::shared_ptr<ImportSession> sessionOf(std::vector<AlbumResult> albums) {
  auto s = std::make_shared<ImportSession>();
  s->StartedAt = Clock::now();
  s->FinishedAt = s->StartedAt + std::chrono::seconds(61);
  for (auto& a : albums) s->Albums.push_back(std::make_shared<AlbumResult>(std::move(a)));
  return s;
}

// The session holds just this one album, so a search of the page finds the markup of no other
// album. The "one badge only" check depends on that.
std::string renderAlbum(AlbumResult a) { return renderSession(sessionOf({std::move(a)})); }

// An album with no error, no skipped step and no metadata, which the page shows as "ok". Tests
// change only the fields they are about. The path follows the name, so a special name also reaches
// the title attribute.
AlbumResult album(std::string name = "Album") {
  AlbumResult a;
  a.Name = name;
  a.Path = "/import/" + name;
  return a;
}

Error err(const char* text) { return Error::make(text); }

TEST(Page, WithoutSessionShowsOnlyTheRunButton) {
  std::string html = render({false, "dev", nullptr, {}});
  EXPECT_THAT(html, HasSubstr("<html lang=\"en\">"));
  EXPECT_THAT(html, HasSubstr("<meta charset=\"utf-8\">"));
  EXPECT_THAT(html, HasSubstr("content=\"width=device-width, initial-scale=1\""));
  EXPECT_THAT(html, HasSubstr("<title>Tarnwick</title>"));
  EXPECT_THAT(html, HasSubstr("<link rel=\"stylesheet\" href=\"/static/style.css?v=dev\">"));
  EXPECT_THAT(html,
              HasSubstr("<h1>Tarnwick</h1><nav class=\"tabs\">"
                        "<button type=\"button\" class=\"tab-btn active\" data-tab=\"import\">"
                        "Import</button><button type=\"button\" class=\"tab-btn\" "
                        "data-tab=\"discover\">Discover</button></nav>"));
  EXPECT_THAT(html, HasSubstr("<section id=\"tab-import\" class=\"tab-pane active\">"
                              "<form action=\"/run\" method=\"POST\"><button type=\"submit\" "
                              "class=\"run-btn\">Run Importer</button></form></section>"));
  // Searches the whole page, so neither a class nor a text with this word may appear when the
  // session is null.
  EXPECT_THAT(html, Not(HasSubstr("session")));
  EXPECT_THAT(html, Not(HasSubstr("disabled")));
  // Footer, then the deferred script as the body's last element.
  EXPECT_THAT(html, HasSubstr("<footer>dev</footer><script src=\"/static/app.js?v=dev\" defer>"
                              "</script></body></html>"));
}

TEST(Page, DiscoverPaneLaysOutTheScriptsContainers) {
  // The result list and the fetch list are expected empty, with their ids in place: the server
  // writes the containers but no content for them. The search button follows the input directly,
  // and "release" is the type marked active.
  EXPECT_THAT(
      render({false, "dev", nullptr, {}}),
      HasSubstr("<section id=\"tab-discover\" class=\"tab-pane\"><div class=\"content-box\">"
                "<div class=\"search-form\"><div class=\"type-toggle\">"
                "<button type=\"button\" class=\"type-btn active\" data-type=\"release\">"
                "Release</button><button type=\"button\" class=\"type-btn\" "
                "data-type=\"artist\">Artist</button></div>"
                "<input class=\"search-input\" type=\"search\" id=\"search-q\" "
                "placeholder=\"Search MusicBrainz…\" autocomplete=\"off\">"
                "<button type=\"button\" class=\"search-btn\" id=\"search-btn\">Search"
                "</button></div><div class=\"search-results\" id=\"search-results\"></div>"
                "</div><div class=\"content-box fetch-list\" id=\"fetch-list\"></div>"
                "</section>"));
}

TEST(Page, RunningDisablesTheButtonShowsHowFarAndKeepsThePreviousReport) {
  std::string html =
      render({true, "dev", sessionOf({album("Old")}), runProgress{"<New> & Co", 1, 3}});
  EXPECT_THAT(html, HasSubstr("<button type=\"submit\" class=\"run-btn\" disabled>Importer "
                              "Running…</button></form><p id=\"run-progress\" "
                              "class=\"run-progress\" aria-live=\"polite\">Importing &lt;New&gt; "
                              "&amp; Co — 1 of 3 albums done</p>"));
  EXPECT_THAT(html, Not(HasSubstr("Run Importer")));
  // The finished session is still passed in while an import runs, and its albums must stay on the
  // page.
  EXPECT_THAT(html, HasSubstr(">Old</span>"));
  // Without a running import there is nothing to follow: the page has no progress line.
  EXPECT_THAT(renderSession(sessionOf({album("Old")})), Not(HasSubstr("run-progress")));
}

TEST(Page, SessionWithoutAlbumsShowsHeaderAndDuration) {
  // The expected header has a fixed clock time, so the zone is set to UTC. tzset then makes the C
  // library read the changed TZ.
  testing::ScopedEnv tz("TZ", "UTC0");
  tzset();
  auto s = std::make_shared<ImportSession>();
  s->StartedAt = Clock::from_time_t(1741338303);  // 2025-03-07 09:05:03 UTC
  // This is 4,503,400 ms, or 75 minutes and 3.4 seconds. The expected "75m 3s" shows that the
  // fraction is dropped and that minutes don't roll over into hours.
  s->FinishedAt = s->StartedAt + std::chrono::milliseconds(75 * 60'000 + 3'400);
  std::string html = renderSession(s);
  // The day has no leading zero but the hour does. The closing tags follow the header at once,
  // which proves that an empty album list adds no element to the box.
  EXPECT_THAT(html, HasSubstr("<div class=\"content-box session\"><div class=\"session-header\">"
                              "<h2>Last Run — Mar 7, 2025 09:05:03</h2>"
                              "<span class=\"duration\">75m 3s</span></div></div></section>"));
  EXPECT_THAT(html, Not(HasSubstr("<article")));
}

// An error alone gives a warning; a step recorded with skippedAt gives the fatal badge, with or
// without an error on that step. The badge repeats the step name exactly as it was passed in.
TEST(Page, BadgeFollowsOutcome) {
  AlbumResult warned = album(), failed = album(), failedNoErr = album();
  warned.Lyrics.Err = err("x");
  failed.ReplayGain.Err = err("x");
  failed.skippedAt("ReplayGain");
  failedNoErr.skippedAt("TagMetadata");
  struct Case {
    AlbumResult a;
    const char* want;
  } cases[] = {
      {album(), "<span class=\"badge badge-ok\">✓ ok</span>"},
      {warned, "<span class=\"badge badge-warn\">⚠ warnings</span>"},
      {failed, "<span class=\"badge badge-fatal\">✗ failed at ReplayGain</span>"},
      {failedNoErr, "<span class=\"badge badge-fatal\">✗ failed at TagMetadata</span>"},
  };
  for (const auto& c : cases) {
    std::string html = renderAlbum(c.a);
    EXPECT_THAT(html, HasSubstr("<article class=\"album\"><div class=\"album-header\">"
                                "<span class=\"album-name\" title=\"/import/Album\">Album</span>" +
                                std::string(c.want) + "</div>"));
    // The first and the last occurrence are at the same position only if there is a single one.
    // That there is one at all is settled by the expectation before this.
    EXPECT_EQ(html.find("class=\"badge "), html.rfind("class=\"badge ")) << "one badge only";
  }
}

TEST(Page, MetadataRowAndSourcePill) {
  // Only artist, title and year are set; the other metadata fields stay empty.
  auto md = [](std::string year) {
    return std::make_shared<const MusicMetadata>(
        MusicMetadata{"Artist", "Title", "", year, "", ""});
  };
  const std::string pill = "<span class=\"metadata-pill\"><span class=\"pill-label\">via</span>";
  // The source value picks both the class and the label: "file_tags" gives the class
  // "pill-file_tags" and the text "file tags". A source the page doesn't know becomes "unknown"
  // instead of being printed. An empty source drops the pill, and an empty year drops the
  // parentheses.
  struct Case {
    std::shared_ptr<const MusicMetadata> metadata;
    const char* source;
    std::string want;  // the metadata row, or "" for none
  } cases[] = {
      {md("2021"), "beets",
       "<div class=\"metadata\"><span class=\"metadata-title\">Artist — Title (2021)</span>" +
           pill + "<span class=\"pill-beets\">beets</span></span></div>"},
      {md("2021"), "musicbrainz",
       pill + "<span class=\"pill-musicbrainz\">MusicBrainz</span></span></div>"},
      {md("2021"), "file_tags",
       pill + "<span class=\"pill-file_tags\">file tags</span></span></div>"},
      {md("2021"), "discogs", pill + "<span class=\"pill-unknown\">unknown</span></span></div>"},
      {md(""), "",
       "<div class=\"metadata\"><span class=\"metadata-title\">Artist — Title</span></div>"},
      {nullptr, "beets", ""},
  };
  for (const auto& c : cases) {
    AlbumResult a = album();
    a.Metadata = c.metadata;
    a.MetadataSource = c.source;
    std::string html = renderAlbum(a);
    if (c.want.empty()) {
      // The match is case-sensitive, so it catches the row and pill classes but not the pipeline
      // label "Metadata". A source without metadata must produce neither class.
      EXPECT_THAT(html, Not(HasSubstr("metadata")));
    } else {
      EXPECT_THAT(html, HasSubstr(c.want)) << c.source;
    }
  }
}

TEST(Page, InfoCards) {
  const std::string lyrics = "<div class=\"info-card\"><div class=\"info-card-label\">Lyrics</div>";
  const std::string cover =
      "<div class=\"info-card\"><div class=\"info-card-label\">Cover Art</div>";
  // The lyrics numbers are total, synced, plain, existing and missing. The card's value is synced
  // plus plain out of the total: {6, 2, 1, 3, 0} gives "3 / 6" with "3 existing" listed apart. A
  // total of zero gives "n/a". The cover values are found, embedded and file name.
  struct Case {
    LyricsStats lyrics;
    CoverArtStats cover;
    std::string want;
  } cases[] = {
      {{}, {}, lyrics + "<div class=\"info-card-value info-dim\">n/a</div></div>"},
      {{5, 3, 0, 0, 2},
       {},
       lyrics + "<div class=\"info-card-value info-ok\">3 / 5</div><div "
                "class=\"info-card-sub\"><span class=\"info-ok\">3 synced</span> <span "
                "class=\"info-dim\">2 missing</span></div></div>"},
      {{6, 2, 1, 3, 0},
       {},
       "<div class=\"info-card-value info-ok\">3 / 6</div><div class=\"info-card-sub\"><span "
       "class=\"info-ok\">2 synced</span> · <span class=\"info-warn\">1 plain</span> <span "
       "class=\"info-dim\">3 existing</span></div>"},
      {{4, 0, 0, 1, 3},
       {},
       "<div class=\"info-card-value info-dim\">0 / 4</div><div class=\"info-card-sub\"> <span "
       "class=\"info-dim\">1 existing</span> <span class=\"info-dim\">3 missing</span></div>"},
      {{},
       {true, true, "cover.jpg"},
       cover + "<div class=\"info-card-value info-ok\">Embedded</div><div class=\"info-card-sub "
               "info-dim\">cover.jpg</div></div>"},
      {{},
       {true, false, "cover.png"},
       cover + "<div class=\"info-card-value info-warn\">Found, not embedded</div><div "
               "class=\"info-card-sub info-dim\">cover.png</div></div>"},
      {{},
       {false, false, ""},
       cover + "<div class=\"info-card-value info-dim\">Not found</div></div>"},
  };
  for (const auto& c : cases) {
    AlbumResult a = album();
    // Seven differs from each lyrics total in the table, so a Tracks card fed from the lyrics
    // numbers would fail.
    a.TrackCount = 7;
    a.LyricsStats = c.lyrics;
    a.CoverArtStats = c.cover;
    std::string html = renderAlbum(a);
    EXPECT_THAT(html, HasSubstr(c.want));
    EXPECT_THAT(
        html,
        HasSubstr(
            "<div class=\"info-grid\"><div class=\"info-card\"><div class=\"info-card-label\">"
            "Tracks</div><div class=\"info-card-value\">7</div></div>"));
  }
}

TEST(Page, PipelineCellsInOrderWithTheFatalOne) {
  AlbumResult a = album();
  // Clean Tags and ReplayGain both carry an error. Only the skippedAt call for ReplayGain makes
  // that one fatal; the other stays a warning and still shows its text.
  a.CleanTags.Err = err("tags");
  a.ReplayGain.Err = err("rg");
  a.Lyrics.Skipped = true;
  a.skippedAt("ReplayGain");
  a.CoverArt.Skipped = true;
  a.Move.Skipped = true;
  std::string cell = "<div class=\"step\"><span class=\"step-label\">";
  // The six cells are matched as one string up to the end of the article, so a changed order, a
  // missing cell or an extra one fails the test. Metadata was left untouched and has to read "ok".
  EXPECT_THAT(renderAlbum(a),
              HasSubstr("<div class=\"steps-label\">Pipeline</div><div class=\"steps\">" + cell +
                        "Clean Tags</span><span class=\"step-warn\">⚠ error</span><span "
                        "class=\"step-err\">tags</span></div>" +
                        cell + "Metadata</span><span class=\"step-ok\">✓ ok</span></div>" + cell +
                        "Lyrics</span><span class=\"step-warn\">– skipped</span></div>" + cell +
                        "ReplayGain</span><span class=\"step-fatal\">✗ fatal</span><span "
                        "class=\"step-err\">rg</span></div>" +
                        cell + "Cover Art</span><span class=\"step-warn\">– skipped</span></div>" +
                        cell + "Move</span><span class=\"step-warn\">– skipped</span></div>" +
                        "</div></article>"));
}

TEST(Page, StepsThatNeverStopAnAlbumAreNeverFatal) {
  AlbumResult a = album();
  for (auto* s : {&a.CleanTags, &a.Lyrics, &a.Move}) s->Err = err("x");
  // Both the label "Clean Tags" and the identifier "CleanTags" are tried, because a match on
  // either spelling would turn the cell fatal.
  for (const char* step : {"Clean Tags", "CleanTags", "Lyrics", "Move"}) {
    a.skippedAt(step);
    std::string html = renderAlbum(a);
    EXPECT_THAT(html, Not(HasSubstr("step-fatal"))) << step;
  }
}

TEST(Page, EscapesNamesPathsAndErrors) {
  AlbumResult a = album();
  // The plus sign is there because it is escaped in names and paths, as "&#43;", but stays a plain
  // "+" in the step error.
  a.Name = "<b>Tom & Jerry's \"Hits\"</b>+";
  a.Path = "/import/<b>\"x\"&'y'+";
  a.Metadata = std::make_shared<const MusicMetadata>(MusicMetadata{"A<r>t", "B&C", "", "", "", ""});
  a.Move.Err = err("rename <a> \"b\": file exists & more+");
  a.CoverArtStats = {true, true, "<img>.jpg"};
  std::string html = renderAlbum(a);
  EXPECT_THAT(
      html,
      HasSubstr(
          "<span class=\"album-name\" title=\"/import/&lt;b&gt;&#34;x&#34;&amp;&#39;y&#39;&#43;\">"
          "&lt;b&gt;Tom &amp; Jerry&#39;s &#34;Hits&#34;&lt;/b&gt;&#43;</span>"));
  EXPECT_THAT(html, HasSubstr("A&lt;r&gt;t — B&amp;C"));
  EXPECT_THAT(
      html,
      HasSubstr(
          "<span class=\"step-err\">rename &lt;a&gt; &#34;b&#34;: file exists &amp; more+</span>"));
  EXPECT_THAT(html, HasSubstr("&lt;img&gt;.jpg"));
  // None of the page's own markup uses a b or img element, so one occurrence of either would have
  // come from the album's texts.
  EXPECT_THAT(html, Not(HasSubstr("<b>")));
  EXPECT_THAT(html, Not(HasSubstr("<img")));
}

// Folder and file names need not be UTF-8 (a Latin-1 "é", a cut character); the page always is,
// each byte that begins no valid sequence shown as U+FFFD.
TEST(Page, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  // The bad parts are a lead byte without its continuation, a three-byte sequence cut after two
  // bytes, an encoded surrogate and an overlong slash. They give 1, 2, 3 and 2 replacement
  // characters, one for each byte. The snowman is valid and stays.
  AlbumResult a = album("Caf\xe9 \xe2\x82 \xed\xa0\x80 \xc0\xaf ☃");
  a.Move.Err = err("rename /import/Caf\xe9/01.flac: file exists");
  a.CoverArtStats = {true, false, "c\xffver.jpg"};
  std::string html = renderAlbum(a);
  // validUtf8 changes text that holds invalid bytes, so getting the page back unchanged means the
  // whole page is valid already.
  EXPECT_EQ(validUtf8(html), html);
  const std::string bad = "\xEF\xBF\xBD";
  EXPECT_THAT(html, HasSubstr(">Caf" + bad + " " + bad + bad + " " + bad + bad + bad + " " + bad +
                              bad + " ☃</span>"));
  EXPECT_THAT(html, HasSubstr("title=\"/import/Caf" + bad + " "));
  EXPECT_THAT(html, HasSubstr("rename /import/Caf" + bad + "/01.flac: file exists</span>"));
  EXPECT_THAT(html, HasSubstr("c" + bad + "ver.jpg"));
}

TEST(Page, VersionEscapedForTextAndForTheAssetQuery) {
  std::string html = render({false, "1.0 \"b\"&<x>+é", nullptr, {}});
  // Inside the query each reserved byte is percent-encoded and "é" becomes its two UTF-8 bytes,
  // %C3%A9. The footer uses HTML entities and keeps "é" as it is.
  EXPECT_THAT(html, HasSubstr("href=\"/static/style.css?v=1.0%20%22b%22%26%3Cx%3E%2B%C3%A9\""));
  EXPECT_THAT(html, HasSubstr("src=\"/static/app.js?v=1.0%20%22b%22%26%3Cx%3E%2B%C3%A9\""));
  EXPECT_THAT(html, HasSubstr("<footer>1.0 &#34;b&#34;&amp;&lt;x&gt;&#43;é</footer>"));
}

TEST(PageTemplate, ParseErrorIsReported) {
  auto tmpl = PageTemplate::parse("index.html.tmpl", "<p>{{#Session}}unclosed</p>");
  // Must stop here when parsing succeeds, since the next lines read the error.
  ASSERT_FALSE(tmpl);
  EXPECT_THAT(tmpl.error().text(), HasSubstr("index.html.tmpl"));
  EXPECT_THAT(tmpl.error().text(), HasSubstr("Unclosed section \"Session\""));
}

TEST(PageTemplate, NotFunctionNegates) {
  // The text inside a "not" section is the name of a field, and the output is the negated truth of
  // that field. With a null session the second half is "true" in both rounds.
  auto tmpl = PageTemplate::parse("t", "{{#not}}Running{{/not}}/{{#not}}Session{{/not}}");
  ASSERT_TRUE(tmpl);
  for (bool running : {false, true}) {
    std::string out;
    EXPECT_FALSE(tmpl->render({running, "dev", nullptr, {}}, out));
    EXPECT_EQ(out, running ? "false/true" : "true/true");
  }
}

TEST(PageTemplate, RenderErrorKeepsWhatWasWritten) {
  // A function used as a plain value is an error of the engine at render time.
  auto tmpl = PageTemplate::parse("t", "<p>{{Version}}</p>\n{{not}}tail");
  ASSERT_TRUE(tmpl);
  std::string out;
  Error e = tmpl->render({false, "dev", nullptr, {}}, out);
  ASSERT_TRUE(e);
  // Output written before the failing tag stays in the string, so callers have to look at the
  // returned Error and not at whether the string is empty.
  EXPECT_THAT(out, HasSubstr("<p>dev</p>"));
  EXPECT_THAT(out, Not(HasSubstr("tail")));
}

}  // namespace
}  // namespace tw

/*
 * Feeds JSON text to the decoders of a search, of peer responses and of a user's transfers, then
 * checks the decoded fields, the error text or the log. The bodies come from sample files where a
 * whole answer matters and are written inline where one odd value does. The cases fix two
 * different rules for bad values. In search and response answers a wrong kind of value fails the
 * whole decode, with the path to the value in the error. In transfers, a bad entry is dropped and
 * logged while the rest is kept.
 */
#include <gtest/gtest.h>

#include "slskd/slskd.h"
#include "testing/testing.h"

namespace tw {
namespace {

TEST(DecodeSlskd, TheDaemonsOwnAnswers) {
  auto search = decodeSlskdSearch(testing::peerSample("slskd-search-created.json"));
  ASSERT_TRUE(search.ok()) << search.error().text();
  EXPECT_EQ(search->ID, "9c4c5b0e-1f0e-4a8e-9a56-2d9f3f1c7b21");
  EXPECT_EQ(search->State, "InProgress");

  auto responses = decodeSlskdResponses(testing::peerSample("slskd-search-responses.json"));
  ASSERT_TRUE(responses.ok()) << responses.error().text();
  ASSERT_EQ(responses->size(), 3u);
  // A reference into `responses`, so it is valid only while that result lives.
  const slskdFile& airbag = responses->at(0).Files.at(0);
  EXPECT_EQ(responses->at(0).Username, "dreamcatcher42");
  EXPECT_EQ(airbag.Filename, "@@kxmrp\\Music\\Radiohead\\1997 - OK Computer\\01 - Airbag.flac");
  EXPECT_EQ(airbag.Size, 31876213);
  EXPECT_EQ(airbag.Extension, "flac");
  // This sample gives the sample rate and bit depth as plain members of the file and not as
  // attributes, so both forms have to be read.
  EXPECT_TRUE(airbag.Attributes.empty());
  EXPECT_EQ(airbag.SampleRate, 44100);
  EXPECT_EQ(airbag.BitDepth, 16);
  EXPECT_EQ(airbag.BitRate, 0);
  EXPECT_EQ(responses->at(1).Files.at(0).BitRate, 320);

  // Both sample answers must decode to the same fields, so one set of checks serves them. The
  // sample's name goes into the failure message to tell which one broke.
  for (const char* sample : {"slskd-transfers.json", "slskd-transfers-0.22.json"}) {
    auto transfers = decodeSlskdUserTransfers(testing::peerSample(sample));
    ASSERT_TRUE(transfers.ok()) << sample << ": " << transfers.error().text();
    const auto& dir = transfers->Directories.at(0);
    EXPECT_EQ(dir.Directory, "@@kxmrp\\Music\\Radiohead\\1997 - OK Computer");
    EXPECT_EQ(dir.Files.at(0).State, "Completed, Succeeded");
    EXPECT_EQ(dir.Files.at(0).Size, 31876213);
    EXPECT_EQ(dir.Files.at(0).LocalFilename, "");
  }
}

TEST(DecodeSlskd, KeysInAnyCaseUnknownOnesSkippedMissingAndNullEmpty) {
  // The file name is escaped twice, once for C++ and once for JSON: four backslashes in the source
  // are two in the body and one in the decoded name.
  auto r = decodeSlskdResponses(
      "[{\"USERNAME\":\"u\",\"Files\":[{\"FileName\":\"a\\\\b.mp3\",\"SIZE\":5,\"extension\":null,"
      "\"Attributes\":[{\"Type\":0,\"VALUE\":320},{\"type\":4}],\"bitrate\":128,\"extra\":{}}]},"
      "{\"files\":null},{}]");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The entry with null files and the empty object still count, so positions in the result match
  // positions in the answer.
  ASSERT_EQ(r->size(), 3u);
  const slskdFile& f = r->at(0).Files.at(0);
  EXPECT_EQ(r->at(0).Username, "u");
  EXPECT_EQ(f.Filename, "a\\b.mp3");
  EXPECT_EQ(f.Size, 5);
  EXPECT_EQ(f.Extension, "");
  ASSERT_EQ(f.Attributes.size(), 2u);
  EXPECT_EQ(f.Attributes[0].Type, 0);
  EXPECT_EQ(f.Attributes[0].Value, 320);
  EXPECT_EQ(f.Attributes[1].Type, 4);
  // The second attribute has a type but no value, which decodes as 0 and does not drop the
  // attribute.
  EXPECT_EQ(f.Attributes[1].Value, 0);
  // The attribute says 320 and the plain member 128. The decoder keeps both as they came; choosing
  // between them is left to the quality rating.
  EXPECT_EQ(f.BitRate, 128);
  EXPECT_TRUE(r->at(1).Files.empty());
  EXPECT_EQ(r->at(2).Username, "");

  auto t = decodeSlskdUserTransfers(
      "{\"directories\":[{\"Directory\":\"d\",\"files\":[{\"LOCALFILENAME\":\"/dl/d/1.flac\","
      "\"state\":\"Completed, Succeeded\"}]}]}");
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->Directories.at(0).Files.at(0).LocalFilename, "/dl/d/1.flac");
  // A bare null is an answer without directories, not an error.
  EXPECT_TRUE(decodeSlskdUserTransfers("null")->Directories.empty());
}

TEST(DecodeSlskd, AValueOfTheWrongKindFailsTheAnswerWithItsPath) {
  // Each body is paired with the full error text. Paths count from 0, so a bad size in the third
  // file of the second peer is [1].files[2].size. Numbers are quoted as written in the body, while
  // other kinds are only named. 9223372036854775808 is one more than a signed 64-bit integer
  // holds, hence "out of range". When the outermost value is wrong there is no path to print, and
  // the text starts with the expectation.
  struct {
    const char* body;
    const char* want;
  } responses[] = {
      {"[{\"files\":[{\"size\":\"12\"}]}]", "[0].files[0].size: expected an integer, found a string"},
      {"[{},{\"files\":[{},{},{\"size\":1.5}]}]", "[1].files[2].size: expected an integer, found 1.5"},
      {"[{\"files\":[{\"size\":9223372036854775808}]}]",
       "[0].files[0].size: expected an integer, found 9223372036854775808 (out of range)"},
      {"[{\"files\":[{\"size\":1e999}]}]",
       "[0].files[0].size: expected an integer, found 1e999 (out of range)"},
      {"[{\"files\":[{\"attributes\":[{},{\"value\":true}]}]}]",
       "[0].files[0].attributes[1].value: expected an integer, found a boolean"},
      {"[{\"username\":7}]", "[0].username: expected a string, found 7"},
      {"[{\"files\":{}}]", "[0].files: expected an array, found an object"},
      {"[{\"files\":[\"a.flac\"]}]", "[0].files[0]: expected an object, found a string"},
      {"[{\"files\":[{\"bitDepth\":\"16\"}]}]",
       "[0].files[0].bitDepth: expected an integer, found a string"},
      {"{\"responses\":[]}", "expected an array, found an object"},
      {"[1]", "[0]: expected an object, found 1"},
      {"", "empty document, no JSON value"},
  };
  for (const auto& c : responses) {
    auto r = decodeSlskdResponses(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().text(), c.want) << c.body;
  }
  // A number beyond range where nothing reads it costs nothing.
  auto unread = decodeSlskdResponses("[{\"username\":\"u\",\"uploadSpeed\":1e999}]");
  ASSERT_TRUE(unread.ok()) << unread.error().text();
  EXPECT_EQ(unread->at(0).Username, "u");
  // A search answer is a single object, so its path starts at the key, without an index.
  EXPECT_EQ(decodeSlskdSearch("{\"id\":5}").error().text(),
            "id: expected a string, found 5");
  EXPECT_EQ(decodeSlskdSearch("[]").error().text(), "expected an object, found an array");
  // A wrong kind at the top or in "directories" itself still fails the transfers answer, since no
  // entry is left to pass over.
  for (const char* body : {"[]", "{\"directories\":{}}", "{\"directories\":\"x\"}"}) {
    EXPECT_FALSE(decodeSlskdUserTransfers(body).ok()) << body;
  }
}

// One entry of an unexpected shape among a peer's downloads is passed over, with a service log
// line naming it; every other entry decodes, in its order.
TEST(DecodeSlskd, AnOddTransferEntryIsPassedOverAndTheOthersDecode) {
  struct {
    const char* dirs;            // the "directories" of the answer
    const char* kept;            // directory: file names of the entries decoded
    const char* logged;          // the one line logged, after its tag
  } cases[] = {
      {R"([{"directory":"a","files":[{"filename":"a1","size":"12"},{"filename":"a2"}]},
           {"directory":"b","files":[{"filename":"b1","state":"Completed, Succeeded"}]}])",
       "a:a2 b:b1", "directories[0].files[0].size: expected an integer, found a string"},
      {R"([{"directory":"a","files":[{"filename":"a1"}]},{"directory":7},
           {"directory":"c","files":[]}])",
       "a:a1 c:", "directories[1].directory: expected a string, found 7"},
      {R"([{"directory":"a","files":{"filename":"a1"}},{"directory":"b","files":null}])",
       "b:", "directories[0].files: expected an array, found an object"},
      {R"([{"directory":"a","files":[{"filename":"a1"},["a2"],{"filename":"a3","size":2.5e0}]}])",
       "a:a1", "directories[0].files[1]: expected an object, found an array"},
      {R"(["x",{"directory":"b","files":[{"filename":"b1"}]}])", "b:b1",
       "directories[0]: expected an object, found a string"},
  };
  // What is dropped is the innermost entry that holds the bad value: a bad size costs one file and
  // leaves its directory, while a bad directory name or a "files" that is no array costs the whole
  // directory. Null files give a directory with none, shown as "b:".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dirs);
    // Has to exist before the decode, because the line is written while decoding.
    testing::CaptureStream log(stderr);
    auto t = decodeSlskdUserTransfers(std::string("{\"directories\":") + c.dirs + "}");
    ASSERT_TRUE(t.ok()) << t.error().text();
    std::string kept;
    for (const auto& d : t->Directories) {
      // Builds the compact form of the expectation: directories a with file a2 and b with file b1
      // give "a:a2 b:b1".
      kept += (kept.empty() ? "" : " ") + d.Directory + ":";
      for (size_t i = 0; i < d.Files.size(); i++)
        kept += (i ? "," : "") + d.Files[i].Filename;
    }
    EXPECT_EQ(kept, c.kept);
    // Searched for as a part of the log, so text before the tag does not matter, while the newline
    // pins the end of the message.
    EXPECT_NE(log.text().find(std::string("[slskd] transfers answer: entry passed over: ") +
                              c.logged + "\n"),
              std::string::npos)
        << log.text();
  }
}

}  // namespace
}  // namespace tw

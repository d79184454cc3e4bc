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
  const slskdFile& airbag = responses->at(0).Files.at(0);
  EXPECT_EQ(responses->at(0).Username, "dreamcatcher42");
  EXPECT_EQ(airbag.Filename, "@@kxmrp\\Music\\Radiohead\\1997 - OK Computer\\01 - Airbag.flac");
  EXPECT_EQ(airbag.Size, 31876213);
  EXPECT_EQ(airbag.Extension, "flac");
  EXPECT_TRUE(airbag.Attributes.empty());
  EXPECT_EQ(airbag.SampleRate, 44100);
  EXPECT_EQ(airbag.BitDepth, 16);
  EXPECT_EQ(airbag.BitRate, 0);
  EXPECT_EQ(responses->at(1).Files.at(0).BitRate, 320);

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
  auto r = decodeSlskdResponses(
      "[{\"USERNAME\":\"u\",\"Files\":[{\"FileName\":\"a\\\\b.mp3\",\"SIZE\":5,\"extension\":null,"
      "\"Attributes\":[{\"Type\":0,\"VALUE\":320},{\"type\":4}],\"bitrate\":128,\"extra\":{}}]},"
      "{\"files\":null},{}]");
  ASSERT_TRUE(r.ok()) << r.error().text();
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
  EXPECT_EQ(f.Attributes[1].Value, 0);
  EXPECT_EQ(f.BitRate, 128);
  EXPECT_TRUE(r->at(1).Files.empty());
  EXPECT_EQ(r->at(2).Username, "");

  auto t = decodeSlskdUserTransfers(
      "{\"directories\":[{\"Directory\":\"d\",\"files\":[{\"LOCALFILENAME\":\"/dl/d/1.flac\","
      "\"state\":\"Completed, Succeeded\"}]}]}");
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->Directories.at(0).Files.at(0).LocalFilename, "/dl/d/1.flac");
  EXPECT_TRUE(decodeSlskdUserTransfers("null")->Directories.empty());
}

TEST(DecodeSlskd, AValueOfTheWrongKindFailsTheAnswer) {
  struct {
    const char* body;
    const char* want;
  } responses[] = {
      {"[{\"files\":[{\"size\":\"12\"}]}]",
       "json: cannot unmarshal string into Go struct field slskdFile.files.size of type int64"},
      {"[{\"files\":[{\"size\":1.5}]}]",
       "json: cannot unmarshal number 1.5 into Go struct field slskdFile.files.size of type int64"},
      {"[{\"files\":[{\"size\":9223372036854775808}]}]",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "slskdFile.files.size of type int64"},
      {"[{\"files\":[{\"size\":1e999}]}]",
       "json: cannot unmarshal number 1e999 into Go struct field slskdFile.files.size of type "
       "int64"},
      {"[{\"files\":[{\"attributes\":[{\"value\":true}]}]}]",
       "json: cannot unmarshal bool into Go struct field slskdAttr.files.attributes.value of type "
       "int64"},
      {"[{\"username\":7}]",
       "json: cannot unmarshal number into Go struct field slskdPeerResponse.username of type "
       "string"},
      {"[{\"files\":{}}]",
       "json: cannot unmarshal object into Go struct field slskdPeerResponse.files of type "
       "[]slskdFile"},
      {"[{\"files\":[\"a.flac\"]}]",
       "json: cannot unmarshal string into Go struct field slskdPeerResponse.files of type "
       "slskdFile"},
      {"[{\"files\":[{\"bitDepth\":\"16\"}]}]",
       "json: cannot unmarshal string into Go struct field slskdFile.files.bitDepth of type int64"},
      {"{\"responses\":[]}",
       "json: cannot unmarshal object into Go value of type []slskdPeerResponse"},
      {"[1]", "json: cannot unmarshal number into Go value of type slskdPeerResponse"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : responses) {
    auto r = decodeSlskdResponses(c.body);
    EXPECT_EQ(r.error().text(), c.want) << c.body;
  }
  // A number beyond range where nothing reads it costs nothing.
  auto unread = decodeSlskdResponses("[{\"username\":\"u\",\"uploadSpeed\":1e999}]");
  ASSERT_TRUE(unread.ok()) << unread.error().text();
  EXPECT_EQ(unread->at(0).Username, "u");
  EXPECT_EQ(decodeSlskdSearch("{\"id\":5}").error().text(),
            "json: cannot unmarshal number into Go struct field slskdSearch.id of type string");
  EXPECT_EQ(decodeSlskdSearch("[]").error().text(),
            "json: cannot unmarshal array into Go value of type slskdSearch");
  EXPECT_EQ(
      decodeSlskdUserTransfers("{\"directories\":[{\"files\":[{\"size\":2.0}]}]}").error().text(),
      "json: cannot unmarshal number 2.0 into Go struct field "
      "slskdTransferFile.directories.files.size of type int64");
}

}  // namespace
}  // namespace tw

// The decoders give what the reference decoders (the shared JSON reader's document, then the
// records) give: the same records, the same errors and the same log lines, for answers of every
// odd shape.
#include <gtest/gtest.h>

#include <string>

#include "slskd/reference_decode.h"
#include "slskd/slskd.h"
#include "testing/testing.h"

namespace tw {
namespace {

// Flattens the outcome into one string, so that a single comparison covers the order of peers,
// files and attributes as well as their values. Numbers are printed even when the answer left them
// out, so a default on one side against a value on the other shows up too.
std::string show(const Result<std::vector<slskdPeerResponse>>& r) {
  // The error's whole text goes in, so two failures agree only when both the path and the wording
  // are the same.
  if (!r) return "error: " + r.error().text();
  std::string s;
  for (const auto& p : r.value()) {
    s += "<" + p.Username + ">";
    for (const auto& f : p.Files) {
      s += "[" + f.Filename + "|" + std::to_string(f.Size) + "|" + f.Extension + "|" +
           std::to_string(f.BitRate) + "|" + std::to_string(f.SampleRate) + "|" +
           std::to_string(f.BitDepth);
      // A file may have any number of attributes, so they come last, after the six fixed fields:
      // type 0 with value 320 adds "|0=320".
      for (const auto& a : f.Attributes)
        s += "|" + std::to_string(a.Type) + "=" + std::to_string(a.Value);
      s += "]";
    }
  }
  return s;
}

// Entries the decoder passed over leave no trace in this text; the transfers test compares the log
// lines about them as well.
std::string show(const Result<slskdUserTransfers>& r) {
  if (!r) return "error: " + r.error().text();
  std::string s;
  for (const auto& d : r->Directories) {
    s += "<" + d.Directory + ">";
    for (const auto& f : d.Files)
      s += "[" + f.Filename + "|" + f.LocalFilename + "|" + f.State + "|" + std::to_string(f.Size) + "]";
  }
  return s;
}

std::string show(const Result<slskdSearch>& r) {
  if (!r) return "error: " + r.error().text();
  return r->ID + "|" + r->State;
}

TEST(DecodeSlskdAgreement, SearchResponsesOfEveryShape) {
  // No expected results are listed: a new case is just a body, and what the reference decoder
  // makes of it is the answer. For a member named twice, key order decides: in
  // {"username":"a","Username":"b"} the capital sorts first, so "a" is read last and stays. Among
  // integers, 18446744073709551615 still fits 64 unsigned bits and is reported in full as out of
  // range, while one more is reported as a double.
  const char* bodies[] = {
      "[]", " [ ] ", "null", "", "  ", "[", "]", "[,]", "[1,]", "[,1]", "[{}] x", "[{}]]", "[{}][]",
      "[{} {}]", "[{\"files\":[{\"size\":1} {}]}]", "{}", "\"x\"", "7", "true", "[null]", "[[]]",
      "[{\"username\":\"a\"},{\"username\":\"b\",\"files\":[]}]",
      // members named twice, in one letter case or several, errors in more than one member
      "[{\"username\":\"a\",\"username\":\"b\"}]",
      "[{\"username\":\"a\",\"Username\":\"b\"}]",
      "[{\"Username\":\"a\",\"username\":null}]",
      "[{\"username\":null,\"Username\":\"a\"}]",
      "[{\"username\":\"a\",\"username\":null}]",
      "[{\"files\":[{\"size\":\"x\",\"filename\":5}]}]",
      "[{\"files\":[{\"size\":\"x\",\"size\":1}]}]",
      "[{\"files\":[{\"size\":1,\"size\":\"x\"}]}]",
      "[{\"files\":[{\"size\":1,\"SIZE\":\"x\"}]}]",
      "[{\"files\":[{\"SIZE\":\"x\",\"size\":1}]}]",
      "[{\"files\":[{\"attributes\":[{\"type\":\"x\"}],\"bitrate\":\"y\"}]}]",
      "[{\"files\":[{\"bitrate\":\"y\",\"attributes\":[{\"type\":\"x\"}]}]}]",
      "[{\"FILES\":[{\"size\":1}],\"files\":null}]",
      // numbers
      "[{\"files\":[{\"size\":-0}]}]", "[{\"files\":[{\"size\":1.0}]}]",
      "[{\"files\":[{\"size\":1e2}]}]", "[{\"files\":[{\"size\":-9223372036854775808}]}]",
      "[{\"files\":[{\"size\":-9223372036854775809}]}]",
      "[{\"files\":[{\"size\":18446744073709551615}]}]",
      "[{\"files\":[{\"size\":18446744073709551616}]}]",
      "[{\"files\":[{\"size\":123456789012345678901234567890}]}]",
      "[{\"files\":[{\"size\":1e-999}]}]", "[{\"files\":[{\"size\":-1E400}]}]",
      "[{\"files\":[{\"size\":01}]}]", "[{\"files\":[{\"size\":1.}]}]", "[{\"files\":[{\"size\":-}]}]",
      "[{\"files\":[{\"size\":1x}]}]", "[{\"x\":1e999,\"y\":[-1e999]}]", "[{\"x\":01}]",
      "[{\"username\":1e999}]", "[{\"username\":0.1}]",
      // strings and keys
      "[{\"username\":\"a\\u00e9\\ud83d\\ude00\"}]", "[{\"username\":\"\\ud800\"}]",
      "[{\"username\":\"\\udc00x\\ud800\\ud800\\udc00\"}]", "[{\"user\\u006eame\":\"a\"}]",
      "[{\"username\\ud800\":\"a\",\"x\\udfff\":1}]", "[{\"username\":\"\\x\"}]",
      "[{\"x\":\"\\ud800\"}]", "[{\"username\":\"a\x01\"}]", "[{\"username\":\"a\xff\xfe\"}]",
      "[{\"user\xe9name\":\"\xc3\"}]", "[{\"username\":\"a\\\"]\"}]", "[{\"username\":\"a\\\\\"}]",
      "\xEF\xBB\xBF[]", "[{\"username\":\"a\0\"}]", "[]\0", "[{\"x\":tru}]", "[{\"x\":nul}]",
      "[{\"x\":truex}]", "[{\"x\":[1,2,{\"y\":[null,false,true]}]}]", "[{\"x\" 1}]", "[{\"x\":1,}]",
      "[{\"x\":1 \"y\":2}]", "[{1:2}]", "[{\"files\":[{\"size\":1}]]}", "[{\"files\":[\"a\" 1]}]",
      "[{}}", "[{\"x\":[]}}", "[{\"username\":\"u\"", "[{\"username\":\"u", "[{\"a\x01\":1}]", "[{\"a\\\"b\":1,\"username\":\"c\"}]",
  };
  for (const char* b : bodies) {
    // This constructor stops at the first NUL, so the entry with a NUL inside the name arrives cut
    // off after the letter a.
    std::string body(b);
    // Puts back the four bytes lost from that entry: the NUL, the quote, the brace and the
    // bracket. The explicit length is needed because the literal itself starts with a NUL.
    if (body == "[{\"username\":\"a") body += std::string("\0\"}]", 4);
    EXPECT_EQ(show(decodeSlskdResponses(body)), show(reference::referenceDecodeSlskdResponses(body)))
        << body;
  }
  // NUL bytes, and nesting at the bound and beyond it
  for (std::string body : {std::string("[{\"username\":\"a\0\"}]", 19), std::string("[1]\0", 4),
                           std::string(128, '[') + std::string(128, ']'),
                           std::string(129, '[') + std::string(129, ']'),
                           "[{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}]",
                           "[{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}]",
                           "[{\"files\":" + std::string(127, '[') + std::string(127, ']') + "}]",
                           "[\"[[[[\"," + std::string(129, '{') + "]"}) {
    // The explicit lengths above keep the NUL bytes in the text. In the nested bodies the outer
    // array and object count as well: 126 brackets inside them make 128 levels, 127 make 129. The
    // brackets inside the quoted string of the last body must not count as nesting.
    EXPECT_EQ(show(decodeSlskdResponses(body)), show(reference::referenceDecodeSlskdResponses(body)))
        << body;
  }
  std::string sample = testing::peerSample("slskd-search-responses.json");
  EXPECT_EQ(show(decodeSlskdResponses(sample)), show(reference::referenceDecodeSlskdResponses(sample)));
}

TEST(DecodeSlskdAgreement, SearchesAndTransfersOfEveryShape) {
  // With both members wrong, as in {"state":1,"id":2}, the error is the one for id, whose key
  // sorts first, although state is met first.
  const char* searches[] = {"{\"id\":\"a\",\"state\":\"s\"}", "{\"ID\":\"a\",\"id\":\"b\"}", "null",
                            "{\"id\":\"a\"} 1", "{\"state\":1,\"id\":2}", "[]", "1", "\"x\"", "",
                            "{\"id\":\"\\ud800\"}", "{\"id\":1e999}"};
  for (const char* b : searches)
    EXPECT_EQ(show(decodeSlskdSearch(b)), show(reference::referenceDecodeSlskdSearch(b))) << b;

  // Passing over works at two levels: with a bad size and the directory 7, the file is logged
  // first, then its whole directory, and no directory is left. Bodies that turn out not to be JSON
  // after a bad entry must log nothing, since lines are held back until the reading succeeds. A
  // second reading for a repeated member must not log an entry twice.
  const char* transfers[] = {
      "{}", "null", "[]", "{\"directories\":null}", "{\"directories\":[]}",
      "{\"directories\":[{\"directory\":\"d\",\"files\":[{\"filename\":\"f\",\"size\":1,"
      "\"state\":\"Queued\",\"localFilename\":\"/x\"}]}]}",
      "{\"directories\":[{\"files\":[{\"size\":\"x\"}],\"directory\":7}]}",
      "{\"directories\":[{\"files\":[{\"size\":\"x\"}],\"FILES\":[{\"state\":1}]}]}",
      "{\"directories\":[{\"files\":[{\"size\":\"x\"}]}],\"directories\":[{\"directory\":\"b\"}]}",
      "{\"directories\":[{\"directory\":\"a\",\"files\":[{\"size\":\"x\"}]}],\"Directories\":null}",
      "{\"directories\":[{\"directory\":\"a\",\"files\":[{\"size\":\"x\"}]}]} x",
      "{\"directories\":[{\"directory\":\"a\",\"files\":[{\"size\":\"x\"},{\"size\":tru}]}]}",
  };
  for (const char* b : transfers) {
    SCOPED_TRACE(b);
    std::string ours, theirs;
    {
      // Each decoder gets a capture of its own, in its own block, so that its lines are not mixed
      // with the other's.
      testing::CaptureStream log(stderr);
      ours = show(decodeSlskdUserTransfers(b));
      // Read only after the decoder has returned, as it writes its log lines at the very end.
      ours += "\n" + log.text();
    }
    {
      testing::CaptureStream log(stderr);
      theirs = show(reference::referenceDecodeSlskdUserTransfers(b));
      theirs += "\n" + log.text();
    }
    // The log lines' times may differ by a second: compare what follows them.
    auto strip = [](std::string s) {
      std::string out;
      size_t at = 0;
      while (at < s.size()) {
        size_t end = s.find('\n', at);
        // A last line without a newline ends at the end of the text. Left at npos, the step to end
        // + 1 would wrap to 0 and the loop would start over.
        if (end == std::string::npos) end = s.size();
        std::string line = s.substr(at, end - at);
        size_t tag = line.find("[slskd]");
        // Cuts what stands before the tag, which is where the time is. A line without the tag,
        // such as the shown records, is kept whole.
        out += (tag == std::string::npos ? line : line.substr(tag)) + "\n";
        at = end + 1;
      }
      return out;
    };
    EXPECT_EQ(strip(ours), strip(theirs));
  }
}

}  // namespace
}  // namespace tw

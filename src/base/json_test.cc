#include "base/json.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(WriteJson, KeepsKeyOrderAndEscapesMarkupCharacters) {
  ojson v;
  v["id"] = "x";
  v["artist"] = "<b>Tom & Jerry</b>";
  v["a"] = 1;
  EXPECT_EQ(writeJson(v),
            "{\"id\":\"x\",\"artist\":\"\\u003cb\\u003eTom \\u0026 Jerry\\u003c/b\\u003e\",\"a\":1}");
}

TEST(WriteJson, ReplacesInvalidUtf8AndEscapesLineSeparators) {
  ojson v = std::string("a\xff") + "\xe2\x80\xa8";
  EXPECT_EQ(writeJson(v), "\"a\xef\xbf\xbd\\u2028\"");
}

}  // namespace
}  // namespace tw

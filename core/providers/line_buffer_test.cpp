#include "providers/line_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/error.hpp"

namespace halvane::sse {
namespace {

// Feeds the chunks one by one and collects every complete line, then the rest.
struct Split {
  std::vector<std::string> lines;
  std::optional<std::string> rest;
};
Split split(const std::vector<std::string>& chunks, std::size_t max = LineBuffer::default_max_line) {
  LineBuffer buffer(max);
  Split out;
  for (const auto& c : chunks) {
    buffer.push(c);
    while (auto line = buffer.next()) out.lines.emplace_back(*line);
  }
  out.rest = buffer.last();
  return out;
}

TEST(LineBuffer, SplitsOnLineFeedsAndSkipsEmptyLines) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::optional<std::string> rest;
  };
  const std::vector<Case> cases = {
      {{"a\r\n\r\nb"}, {"a"}, "b"},
      {{"da", "ta: x\n"}, {"data: x"}, {}},
      {{"\n\r\n\r\r\n\n"}, {}, {}},
      {{"\r\r"}, {}, {}},
      {{" \n"}, {" "}, {}},
      {{"x\r\r\n"}, {"x"}, {}},
      {{"  x  \n"}, {"  x  "}, {}},
      {{"  x  "}, {}, "x"},
      {{"\u3000\u00a0x\u2003\t"}, {}, "x"},
      {{"a\n", "b\nc", "\n", "d"}, {"a", "b", "c"}, "d"},
      {{"\xc3", "\xa9\n"}, {"\xc3\xa9"}, {}},
      {{"\xe2\x82", "\xac", "\n"}, {"\u20ac"}, {}},
      {{"a\xff" "b\n"}, {"a\ufffd" "b"}, {}},
      {{"a\xc3"}, {}, "a\ufffd"},
      {{"a", "", "b", "\r", "\n"}, {"ab"}, {}},
  };
  for (const auto& c : cases) {
    auto got = split(c.chunks);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.rest, c.rest);
  }
}

TEST(LineBuffer, ByteByByteGivesTheSameLines) {
  std::string body = "event: x\r\ndata: {\"a\":1}\n\ndata: [DONE]\n";
  std::vector<std::string> chunks;
  for (char c : body) chunks.emplace_back(1, c);
  EXPECT_EQ(split(chunks).lines,
            (std::vector<std::string>{"event: x", "data: {\"a\":1}", "data: [DONE]"}));
}

TEST(LineBuffer, AnEndlessLineFailsAtTheLimit) {
  LineBuffer buffer(16);
  buffer.push("0123456789");
  EXPECT_FALSE(buffer.next());
  buffer.push("0123456789");
  try {
    buffer.next();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "a line of the reply is longer than 16 bytes");
  }
}

TEST(LineBuffer, ALongCompleteLineInOneChunkFailsToo) {
  LineBuffer buffer(4);
  buffer.push("ok\n0123456789\n");
  EXPECT_EQ(buffer.next(), "ok");
  EXPECT_THROW(buffer.next(), Error);
}

TEST(LineBuffer, ManyShortLinesKeepTheBufferSmall) {
  LineBuffer buffer(64);
  for (int i = 0; i < 10000; ++i) {
    buffer.push("data: 0123456789\n");
    ASSERT_EQ(buffer.next(), "data: 0123456789");
  }
  EXPECT_EQ(buffer.last(), std::nullopt);
}

}  // namespace
}  // namespace halvane::sse

/*
 * Checks that output text built from bounded captures equals the text built when every byte was
 * kept. One test pins exact results for chosen inputs; the other feeds long streams in pieces
 * through small captures and compares them with the unbounded helper, which therefore has to omit
 * nothing itself.
 */
#include "tools/terminal/capture.hpp"

#include <gtest/gtest.h>

#include "tools/tool.hpp"

namespace halvane::tools::terminal {
namespace {

// The text the output would have with everything kept.
std::string unbounded(const std::string& out, const std::string& err, std::size_t max) {
  // One byte more than the input, so the head never fills and nothing is omitted.
  Capture o(out.size() + 1), e(err.size() + 1);
  o.add(out);
  e.add(err);
  return output_text(o, e, max);
}

TEST(ShellOutput, StandardErrorFollowsOnItsOwnLineAndTrailingSpaceGoes) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "", ""},
      {"out", " \n\t", "out"},
      {"out", "err\n", "out\nerr"},
      {"out\n", "err", "out\nerr"},
      {"", "err", "err"},
      {"a \n\n", "", "a"},
      {"bad \xff", "", "bad \xEF\xBF\xBD"},
      {"x", "\xC2\xA0", "x"},
  };
  for (const auto& [out, err, text] : cases) EXPECT_EQ(unbounded(out, err, 30000), text) << out << "|" << err;
  // 30000 splits into 20000 bytes from the start and 10000 from the end, leaving 70000 of the
  // 100000 omitted.
  EXPECT_EQ(unbounded(std::string(100000, 'a'), "", 30000),
            std::string(20000, 'a') + "\n\xE2\x80\xA6 [70000 bytes omitted] \xE2\x80\xA6\n" + std::string(10000, 'a'));
}

TEST(ShellOutput, BoundedCapturesClipLikeTheWholeText) {
  std::string big;
  for (int i = 0; big.size() < 150000; ++i) big += "line " + std::to_string(i) + " é\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {big, ""},
      {big, "short error"},
      {"short out", big},
      {big, big + "   \n"},
      {big.substr(0, 25000), big},
  };
  for (const auto& [out, err] : cases) {
    for (std::size_t chunk : {7u, 4096u, 70000u}) {
      // Just over the 20000 bytes the clipped text takes from the start, so almost any miscounting
      // shows. A 70000-byte chunk passes head, gap and tail in one add.
      Capture o(20010), e(20010);
      for (std::size_t i = 0; i < out.size(); i += chunk) o.add(std::string_view(out).substr(i, chunk));
      for (std::size_t i = 0; i < err.size(); i += chunk) e.add(std::string_view(err).substr(i, chunk));
      EXPECT_EQ(o.total(), out.size());
      EXPECT_EQ(output_text(o, e, 30000), unbounded(out, err, 30000)) << out.size() << "/" << err.size() << "/" << chunk;
    }
  }
}

}  // namespace
}  // namespace halvane::tools::terminal

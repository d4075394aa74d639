#include "store/lazy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace halvane::store {
namespace {

std::atomic<int> parses{0};
std::atomic<bool> failing{false};

int parse_number(std::string_view text) {
  ++parses;
  if (failing) throw std::runtime_error("does not read");
  return std::stoi(std::string(text));
}

TEST(Lazy, ParsesOnFirstReadOnlyAndCopiesKeepTheirOwnValue) {
  parses = 0;
  auto lazy = Lazy<int>::from_text("42", parse_number);
  EXPECT_TRUE(lazy.has_value());
  EXPECT_EQ(parses, 0);
  Lazy<int> unread_copy = lazy;
  EXPECT_EQ(*lazy, 42);
  EXPECT_EQ(*lazy, 42);
  EXPECT_EQ(parses, 1);
  Lazy<int> read_copy = lazy;  // takes the parsed value along
  EXPECT_EQ(*read_copy, 42);
  EXPECT_EQ(parses, 1);
  EXPECT_EQ(*unread_copy, 42);  // parses its own text
  EXPECT_EQ(parses, 2);

  Lazy<int> moved = std::move(read_copy);
  EXPECT_FALSE(read_copy.has_value());
  EXPECT_EQ(*moved, 42);
  moved = Lazy<int>(7);
  EXPECT_EQ(*moved, 7);
  EXPECT_FALSE(Lazy<int>(std::nullopt).has_value());
}

TEST(Lazy, EqualityComparesValuesWhateverHasBeenRead) {
  auto a = Lazy<int>::from_text("5", parse_number);
  auto b = Lazy<int>::from_text("05", parse_number);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, Lazy<int>(5));
  EXPECT_NE(a, Lazy<int>(6));
  EXPECT_NE(a, Lazy<int>());
  EXPECT_EQ(Lazy<int>(), Lazy<int>(std::nullopt));
}

TEST(Lazy, AFailedParseThrowsAndALaterReadTriesAgain) {
  failing = true;
  auto lazy = Lazy<int>::from_text("9", parse_number);
  EXPECT_THROW(*lazy, std::runtime_error);
  failing = false;
  EXPECT_EQ(*lazy, 9);
}

TEST(Lazy, ThreadsReadingAtOnceAllSeeOneValue) {
  for (int round = 0; round < 50; ++round) {
    auto lazy = Lazy<int>::from_text("123", parse_number);
    std::atomic<int> ready{0};
    std::vector<const int*> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        ++ready;
        while (ready < 8) {
        }
        seen[t] = &*lazy;
      });
    for (auto& t : threads) t.join();
    for (const int* p : seen) {
      EXPECT_EQ(p, seen[0]);
      EXPECT_EQ(*p, 123);
    }
  }
}

}  // namespace
}  // namespace halvane::store

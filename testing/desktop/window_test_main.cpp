// The window tests' main: one private X server for the whole program.
#include <gtest/gtest.h>

#include <memory>

#include "testing/desktop/test_xvfb.hpp"

namespace {

class Display : public ::testing::Environment {
 public:
  void SetUp() override { server_ = std::make_unique<halvane::framework::test::Xvfb>(); }
  void TearDown() override { server_.reset(); }

 private:
  std::unique_ptr<halvane::framework::test::Xvfb> server_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Display);
  return RUN_ALL_TESTS();
}

#pragma once
// Where the build put the classifier test models.
#include <filesystem>

namespace halvane::vorla::test {

inline const std::filesystem::path models = VORLA_TEST_MODELS;

}  // namespace halvane::vorla::test

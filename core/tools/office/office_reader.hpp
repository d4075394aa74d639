#pragma once
// The office text extractor as read_file's OfficeReader.
#include "tools/local_tools.hpp"
#include "tools/office/read.hpp"

namespace halvane::office {

class TextReader final : public tools::OfficeReader {
 public:
  bool is_office_file(const std::filesystem::path& path) const override { return read::is_office_file(path); }
  std::string extract_text(const std::filesystem::path& path, int fd) const override {
    return read::extract_text(path, fd);
  }
};

}  // namespace halvane::office

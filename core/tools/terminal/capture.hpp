#pragma once
// Bounded keeping of a command's output: the first and last bytes of each
// stream are kept and the middle only counted, so a command that prints
// without end cannot fill memory, while the clipped text a model reads
// (about 20000 bytes from the start and 10000 from the end) comes out as
// though everything had been kept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvane::tools::terminal {

class Capture {
 public:
  explicit Capture(std::size_t keep) : keep_(keep) {}

  void add(std::string_view bytes);

  const std::string& head() const { return head_; }
  // The bytes after the counted gap, oldest first.
  std::string tail() const;
  std::uint64_t omitted() const { return omitted_; }
  std::uint64_t total() const { return head_.size() + omitted_ + ring_.size(); }

 private:
  std::size_t keep_;
  std::string head_;
  std::string ring_;        // the newest bytes once the head is full
  std::size_t ring_at_ = 0; // where the oldest ring byte is, once the ring is full
  std::uint64_t omitted_ = 0;
};

// The output text of a finished command from its two captures: standard
// error (when it holds more than white space) after standard output, on a
// line of its own, trailing white space removed, then clipped to `max` bytes
// the way tools::clip does, with the omitted bytes of both gaps counted.
std::string output_text(const Capture& out, const Capture& err, std::size_t max);

}  // namespace halvane::tools::terminal

#include "engine/transcript.hpp"

#include <array>
#include <string_view>

#include "engine/history.hpp"
#include "engine/local_time.hpp"
#include "tools/tool.hpp"
#include "util/text.hpp"

namespace halvane::engine {
namespace {

constexpr std::size_t kMessageBytes = 12000;
constexpr std::size_t kTranscriptBytes = 24000;
constexpr std::string_view kDot = " \xC2\xB7 ";
constexpr std::array<std::string_view, 4> kLabels{"System", "User", "Assistant", "Tool"};

void append_entry(std::string& out, const store::StoredMessage& m) {
  out += '[';
  out += kLabels[static_cast<std::size_t>(m.role)];
  out += kDot;
  // An instant the calendar cannot show leaves the time empty.
  if (std::optional<LocalTime> t = to_local(m.created_at)) out += format_short(*t);
  if (!m.images.empty()) {
    out += kDot;
    out += std::to_string(m.images.size()) + " image(s)";
  }
  out += "]\n";
  out += tools::clip(history_text(m), kMessageBytes);
  out += "\n\n";
}

template <class Each>
std::string render(std::size_t count, Each&& message_at) {
  reload_time_zone();
  std::string out;
  for (std::size_t i = 0; i < count; ++i) append_entry(out, message_at(i));
  out.resize(text::trim_end(out).size());
  return tools::clip(out, kTranscriptBytes);
}

}  // namespace

std::string transcript(std::span<const store::StoredMessage* const> messages) {
  return render(messages.size(), [&](std::size_t i) -> const store::StoredMessage& { return *messages[i]; });
}

std::string transcript(std::span<const store::StoredMessage> messages) {
  return render(messages.size(), [&](std::size_t i) -> const store::StoredMessage& { return messages[i]; });
}

}  // namespace halvane::engine

#pragma once
// Office files as plain text for a model to read: Word documents as
// Markdown-like blocks, presentations one block per slide with its notes,
// spreadsheets one block per sheet listing each used cell.
//
// Office files come from anywhere, so every read is bounded: each ZIP entry
// read whole and the whole package have an uncompressed cap, the entry count,
// XML depth and text sizes are capped, and so are the sheets and cells
// collected and the text built from them. A file past a cap is read up to it
// and the text says so; no external entity or DTD is ever loaded. A Word
// document's body is parsed as it unpacks, so its size is bounded by the
// package's cap and the text's, not by what one entry may hold in memory.
// Legacy .xls workbooks are read by a helper process (read_xls.cpp).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvane::office::read {

struct Limits {
  std::uint64_t entry_bytes = 64ull << 20;    // one ZIP entry, unpacked
  std::uint64_t package_bytes = 256ull << 20;  // all entries read from one package
  std::size_t entries = 20000;                 // entry names looked at
  std::size_t sheets = 256;
  std::size_t cells = 1000000;                 // collected per workbook
  // Text built, before the read tool clips it to a small fraction of this.
  std::size_t text_bytes = 16u << 20;
};

// The largest sheet a workbook may hold; cells past it are left out.
inline constexpr std::uint64_t max_rows = 1048576, max_cols = 16384;

// The note a text past `Limits::text_bytes` ends with.
std::string text_cap_note(const Limits& limits);

// By the extension alone (lower-cased in ASCII): docx, pptx, xlsx, xlsm, xls, ods.
bool is_office_file(const std::filesystem::path& path);

// The file's text, trailing white space removed. `fd`, when not -1, is the
// file already opened read-only (the path then only gives the extension).
// Failures are thrown as halvane::Error.
std::string extract_text(const std::filesystem::path& path, int fd = -1, const Limits& limits = {});

// A ZIP package opened for reading entries by exact name.
class Package {
 public:
  // Throws "not a valid Office file (it isn't a zip package)" with the
  // reader's error as cause.
  Package(const std::string& file_name, const Limits& limits);
  ~Package();
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  // One entry read piece by piece; one at a time per package. Every byte
  // counts against the package's cap, and against `cap` when one is given.
  class Stream {
   public:
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // At most `size` bytes: their count, 0 at the end, -1 when the entry
    // cannot be unpacked or passes a cap (the latter noted).
    int read(char* buf, int size);
    bool capped() const { return capped_; }
    bool failed() const { return failed_; }
    // Ends the read; false when the entry fails its checksum (only known
    // once it was read to the end) or could not be unpacked.
    bool close();

   private:
    friend class Package;
    Stream(Package& package, std::string name, std::uint64_t cap) : package_(package), name_(std::move(name)), cap_(cap) {}
    Package& package_;
    std::string name_;
    std::uint64_t cap_, got_ = 0;
    bool capped_ = false, failed_ = false, open_ = true;
  };

  // Entry names in archive order, at most `limits.entries` of them.
  const std::vector<std::string>& names();
  // The entry read whole as UTF-8; none when it is missing, cannot be
  // unpacked, is not UTF-8 or passes a size cap (the last noted).
  std::optional<std::string> part(std::string_view name);
  // The entry opened for reading as it unpacks, with only the package's cap;
  // none when it is missing or cannot be opened.
  std::unique_ptr<Stream> stream(std::string_view name);
  // Whether entries past `limits.entries` were left out of the index.
  bool truncated();
  const Limits& limits() const { return limits_; }
  // Notes on what a cap left out, one line each ("" when none).
  const std::string& notes() const { return notes_; }
  void note(std::string_view line);

 private:
  void* zip_ = nullptr;
  Limits limits_;
  std::uint64_t read_ = 0;
  std::string notes_;
  // Where each entry sits in the ZIP directory, by name (the first of a
  // repeated name), built once: finding entries one by one would walk the
  // directory for each, which grows with the square of their number. Past
  // `limits.entries` the directory is not looked at any further.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> index_;
  std::vector<std::string> names_;
  bool indexed_ = false, truncated_ = false;
  void build_index();
  bool open_entry(const std::string& name);
};

struct WalkEvent {
  enum Kind { Start, End, Text } kind;
  std::string_view name;              // local name (Start, End)
  std::optional<std::string_view> val;  // the `val` attribute (Start)
  std::string_view text;              // Text
};

// Pull-parses `xml` and calls back one event at a time; a parser error is
// thrown with the parser's message.
void walk(std::string_view xml, const std::function<void(const WalkEvent&)>& on);
class Pull;
// The same over a parser already set up; ends early once `*stop` is set.
void walk(Pull& pull, const std::function<void(const WalkEvent&)>& on, const bool* stop = nullptr);

std::string docx_text(Package& package);
std::string pptx_text(Package& package);
std::string sheets_text(const std::filesystem::path& path, const std::string& file_name, const Limits& limits);

// The shortest text that reads back as `v`, without an exponent; whole
// numbers below 1e15 as integers.
std::string number_text(double v);

}  // namespace halvane::office::read

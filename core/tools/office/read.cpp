/*
 * Turns an office file into plain text and supplies the bounded ZIP and XML reading behind it.
 * extract_text chooses by extension: docx and pptx go through a Package, anything else to
 * sheets_text. A Package indexes the archive on first use; part and stream both unpack through
 * Stream::read, so they share one running byte count. Pull wraps a libxml2 reader over memory or a
 * callback, and walk turns its nodes into events. minizip works on one current entry per handle,
 * so a Stream must be finished before another entry is opened.
 */
#include "tools/office/read.hpp"

#include <libxml/xmlreader.h>
#include <minizip/unzip.h>

#include <charconv>
#include <cmath>

#include "tools/office/read_pull.hpp"
#include "util/error.hpp"
#include "util/number.hpp"
#include "util/utf8.hpp"
#include "util/text.hpp"

namespace halvane::office::read {
namespace {

std::string lower_ext(const std::filesystem::path& path) {
  std::string name = utf8::repair(path.filename().string());
  std::size_t dot = name.rfind('.');
  // A name whose only dot is the first character has no extension: ".docx" gives "", while
  // "Report.DOCX" gives "docx".
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The shift drops the fraction: 1572864 bytes read as "1 MiB", and 1000 stays "1000 bytes".
std::string mib(std::uint64_t bytes) {
  return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

std::string text_cap_note(const Limits& limits) {
  return "(only the first " + mib(limits.text_bytes) + " of text were read)";
}

bool is_office_file(const std::filesystem::path& path) {
  std::string ext = lower_ext(path);
  return ext == "docx" || ext == "pptx" || ext == "xlsx" || ext == "xlsm" || ext == "xls" || ext == "ods";
}

std::string extract_text(const std::filesystem::path& path, int fd, const Limits& limits) {
  // Libraries that want a name read the open file through its descriptor, so
  // the file read is the one opened inside the workspace.
  std::string file_name = fd >= 0 ? "/proc/self/fd/" + std::to_string(fd) : path.string();
  // Taken from the path, since a /proc/self/fd name carries no extension.
  std::string ext = lower_ext(path);
  std::string out;
  if (ext == "docx" || ext == "pptx") {
    // Without this check a missing file or a directory would be reported as not being a zip
    // package.
    if (fd < 0 && !std::filesystem::is_regular_file(path)) {
      // Thrown and caught on the spot so that rethrow_with_context has a current exception to add
      // its context to.
      try {
        throw Error(std::make_error_code(std::errc::no_such_file_or_directory).message());
      } catch (...) {
        rethrow_with_context("opening " + path.string());
      }
    }
    Package package(file_name, limits);
    out = ext == "docx" ? docx_text(package) : pptx_text(package);
    // Notes gather while parts are read, so they are looked at after the text is built. Trimming
    // first leaves exactly one blank line between the text and the notes.
    if (!package.notes().empty()) out = std::string(text::trim_end(out)) + "\n\n" + package.notes();
  } else {
    out = sheets_text(path, file_name, limits);
  }
  out.resize(text::trim_end(out).size());
  return out;
}

Package::Package(const std::string& file_name, const Limits& limits) : limits_(limits) {
  // If this fails the constructor throws and the destructor doesn't run, but zip_ is null then, so
  // no handle is left open.
  zip_ = unzOpen64(file_name.c_str());
  if (!zip_) {
    try {
      throw Error("the file has no readable ZIP directory");
    } catch (...) {
      rethrow_with_context("not a valid Office file (it isn't a zip package)");
    }
  }
}

Package::~Package() {
  if (zip_) unzClose(static_cast<unzFile>(zip_));
}

void Package::note(std::string_view line) {
  notes_ += line;
  notes_ += '\n';
}

const std::vector<std::string>& Package::names() {
  if (!indexed_) build_index();
  return names_;
}

bool Package::truncated() {
  if (!indexed_) build_index();
  return truncated_;
}

void Package::build_index() {
  // Set before the walk: a directory that breaks off is kept as far as it was read and isn't
  // walked again.
  indexed_ = true;
  auto* z = static_cast<unzFile>(zip_);
  for (int rc = unzGoToFirstFile(z); rc == UNZ_OK; rc = unzGoToNextFile(z)) {
    // Tested before adding, so with a cap of 2 a package of two entries is complete and a third
    // one sets truncated_.
    if (names_.size() >= limits_.entries) {
      truncated_ = true;
      note("(only the first " + std::to_string(limits_.entries) + " entries of this package were looked at)");
      break;
    }
    // The name's length first: the directory allows names of up to 64 KiB.
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(z, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) continue;
    // Sized to the exact length. minizip adds no terminator when the name fills the buffer, and
    // the string has its own.
    std::string name(info.size_filename, '\0');
    unz64_file_pos pos{};
    if (unzGetCurrentFileInfo64(z, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK ||
        unzGetFilePos64(z, &pos) != UNZ_OK)
      continue;
    // Must come before the move below, which empties name. A repeated name keeps its first
    // position here but is listed again in names_.
    index_.try_emplace(name, pos.pos_in_zip_directory, pos.num_of_file);
    names_.push_back(std::move(name));
  }
}

// Jumps to the recorded directory position instead of searching. False covers both a missing name
// and an entry that won't open.
bool Package::open_entry(const std::string& name) {
  auto* z = static_cast<unzFile>(zip_);
  if (!indexed_) build_index();
  auto it = index_.find(name);
  if (it == index_.end()) return false;
  unz64_file_pos pos{it->second.first, it->second.second};
  return unzGoToFilePos64(z, &pos) == UNZ_OK && unzOpenCurrentFile(z) == UNZ_OK;
}

std::unique_ptr<Package::Stream> Package::stream(std::string_view name) {
  std::string wanted(name);
  if (!open_entry(wanted)) return nullptr;
  // UINT64_MAX stands for no entry cap, and read() also uses it to word its note. The constructor
  // is private, so make_unique can't call it.
  return std::unique_ptr<Stream>(new Stream(*this, std::move(wanted), UINT64_MAX));
}

Package::Stream::~Stream() { close(); }

int Package::Stream::read(char* buf, int size) {
  if (!open_ || capped_ || failed_) return -1;
  int n = unzReadCurrentFile(static_cast<unzFile>(package_.zip_), buf, static_cast<unsigned>(std::max(size, 0)));
  if (n < 0) {
    failed_ = true;
    return -1;
  }
  const auto got = static_cast<std::uint64_t>(n);
  // Counted as unpacked, whatever the headers claim: a zip bomb stops here.
  if (got_ + got > cap_) {
    // The piece that crosses the cap is neither counted nor handed on. An entry of exactly cap_
    // bytes still passes.
    package_.note("(" + name_ + " unpacks to more than " + mib(cap_) + " and was not read)");
    capped_ = true;
    return -1;
  }
  if (package_.read_ + got > package_.limits_.package_bytes) {
    // Pieces of a stream may already have been used, hence "in part"; part() discards what it
    // gathered, hence "not read".
    package_.note(cap_ == UINT64_MAX ? "(" + name_ + " was read only in part: the package unpacks to more than " +
                                           mib(package_.limits_.package_bytes) + ")"
                                     : "(" + name_ + " was not read: the package unpacks to more than " +
                                           mib(package_.limits_.package_bytes) + ")");
    capped_ = true;
    return -1;
  }
  got_ += got;
  // Grows over the package's whole life, so reading the same entry twice is charged twice.
  package_.read_ += got;
  return n;
}

bool Package::Stream::close() {
  // A repeated close gives the first one's verdict again, which lets the destructor call it after
  // an explicit close.
  if (!open_) return !failed_;
  open_ = false;
  // A CRC mismatch shows up on close.
  if (unzCloseCurrentFile(static_cast<unzFile>(package_.zip_)) != UNZ_OK) failed_ = true;
  return !failed_;
}

std::optional<std::string> Package::part(std::string_view name) {
  std::string wanted(name);
  if (!open_entry(wanted)) return std::nullopt;
  Stream s(*this, std::move(wanted), limits_.entry_bytes);
  std::string data;
  char buf[65536];
  for (int n; (n = s.read(buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
  // The loop ends alike on the end of data, a failure and a cap. capped() is asked separately
  // because an entry left part-way can still close without error.
  if (!s.close() || s.capped() || !utf8::valid(data)) return std::nullopt;
  return data;
}

// ---- XML ----

namespace {
void on_error(void* arg, xmlErrorPtr error) {
  // Points at the owning Pull's error_. The first fatal message is kept, as later ones tend to
  // follow from it, and next() throws it.
  auto* out = static_cast<std::string*>(arg);
  // Namespace and validity complaints are recoverable; only a fatal error ends a walk.
  if (!out->empty() || !error || !error->message || error->level != XML_ERR_FATAL) return;
  std::string_view m(error->message);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.remove_suffix(1);
  *out = std::string(m) + " (line " + std::to_string(error->line) + ")";
}
}  // namespace

Pull::Pull(std::string_view xml) {
  // libxml2 takes the length as an int, so it is clamped rather than left to turn negative. Entity
  // substitution isn't switched on, which is why next() can meet entity references.
  reader_ = xmlReaderForMemory(xml.data(), static_cast<int>(std::min<std::size_t>(xml.size(), INT32_MAX)), nullptr,
                               nullptr, XML_PARSE_NONET);
  if (!reader_) throw Error("the XML parser could not start");
  xmlTextReaderSetStructuredErrorHandler(static_cast<xmlTextReaderPtr>(reader_), on_error, &error_);
}

// libxml2 holds the raw pointer as its read context, so the source sits on the heap at a fixed
// address.
Pull::Pull(Source source) : source_(std::make_unique<Source>(std::move(source))) {
  auto read = [](void* context, char* buf, int len) { return (*static_cast<Source*>(context))(buf, len); };
  // Nothing to release here: source_ owns the source.
  auto close = [](void*) { return 0; };
  reader_ = xmlReaderForIO(read, close, source_.get(), nullptr, nullptr, XML_PARSE_NONET);
  if (!reader_) throw Error("the XML parser could not start");
  xmlTextReaderSetStructuredErrorHandler(static_cast<xmlTextReaderPtr>(reader_), on_error, &error_);
}

// Runs before the members are destroyed, so the reader goes before the source and error text it
// points to.
Pull::~Pull() { xmlFreeTextReader(static_cast<xmlTextReaderPtr>(reader_)); }

Pull::Kind Pull::next() {
  auto* r = static_cast<xmlTextReaderPtr>(reader_);
  int rc = xmlTextReaderRead(r);
  // error_ is checked even when a node was returned, because a fatal error can be recorded while
  // the reader still has nodes to give.
  if (rc < 0 || !error_.empty()) throw Error(error_.empty() ? "XML error" : error_);
  if (rc == 0) return Done;
  switch (xmlTextReaderNodeType(r)) {
    case XML_READER_TYPE_ELEMENT:
      // libxml2 reports no end node for <a/>, so the caller has to be told.
      return xmlTextReaderIsEmptyElement(r) == 1 ? Empty : Start;
    case XML_READER_TYPE_END_ELEMENT:
      return End;
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA:
    // White space counts as text, so a run holding a single space isn't lost.
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
      return Text;
    case XML_READER_TYPE_ENTITY_REFERENCE:
      return EntityRef;
    default:
      return Other;
  }
}

std::string_view Pull::name() const {
  const xmlChar* n = xmlTextReaderConstName(static_cast<xmlTextReaderPtr>(reader_));
  return n ? std::string_view(reinterpret_cast<const char*>(n)) : std::string_view();
}

std::string_view Pull::local() const { return local_part(name()); }

// The view belongs to the reader and lasts until the next call of next(); copy it to keep it.
std::string_view Pull::text() const {
  const xmlChar* v = xmlTextReaderConstValue(static_cast<xmlTextReaderPtr>(reader_));
  return v ? std::string_view(reinterpret_cast<const char*>(v)) : std::string_view();
}

// Compares local names, so the prefix doesn't matter, and the first match wins. An attribute with
// an empty value gives "", not none.
std::optional<std::string> Pull::attr(std::string_view local_name) {
  auto* r = static_cast<xmlTextReaderPtr>(reader_);
  std::optional<std::string> out;
  if (xmlTextReaderMoveToFirstAttribute(r) != 1) return out;
  do {
    const xmlChar* n = xmlTextReaderConstName(r);
    if (n && local_part(reinterpret_cast<const char*>(n)) == local_name) {
      const xmlChar* v = xmlTextReaderConstValue(r);
      out = v ? reinterpret_cast<const char*>(v) : "";
      break;
    }
  } while (xmlTextReaderMoveToNextAttribute(r) == 1);
  // Back to the element; otherwise name() would give the attribute's name.
  xmlTextReaderMoveToElement(r);
  return out;
}

void walk(std::string_view xml, const std::function<void(const WalkEvent&)>& on) {
  Pull p(xml);
  walk(p, on);
}

void walk(Pull& p, const std::function<void(const WalkEvent&)>& on, const bool* stop) {
  // Checked between nodes, so an empty element still delivers its End after its Start has set the
  // flag.
  while (!stop || !*stop) {
    Pull::Kind k = p.next();
    switch (k) {
      case Pull::Done:
        return;
      case Pull::Start:
      case Pull::Empty: {
        std::optional<std::string> val = p.attr("val");
        // Copied to serve both events below. The views in an event are good for the length of the
        // callback.
        std::string name(p.local());
        on(WalkEvent{WalkEvent::Start, name, val ? std::optional<std::string_view>(*val) : std::nullopt, {}});
        if (k == Pull::Empty) on(WalkEvent{WalkEvent::End, name, std::nullopt, {}});
        break;
      }
      case Pull::End:
        on(WalkEvent{WalkEvent::End, p.local(), std::nullopt, {}});
        break;
      case Pull::Text:
        on(WalkEvent{WalkEvent::Text, {}, std::nullopt, p.text()});
        break;
      case Pull::EntityRef:
        // Only declared entities arrive here (the predefined five and
        // character references come as text); they are never expanded.
        on(WalkEvent{WalkEvent::Text, {}, std::nullopt, {}});
        break;
      case Pull::Other:
        break;
    }
  }
}

std::string number_text(double v) {
  // Whole doubles in this range are exact and fit a long long: 3.0 gives "3" and -0.0 gives "0".
  // Infinities and NaN must not reach the cast, which is undefined for them.
  if (std::isfinite(v) && std::fabs(v) < 1e15 && v == std::trunc(v))
    return std::to_string(static_cast<long long>(v));
  // The smallest double, 5e-324, takes 326 characters written out, the largest 309 digits.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // Every double's shortest fixed text fits; a failure would be a library fault.
  if (res.ec != std::errc()) return number::fixed(v, 17);
  return std::string(buf, res.ptr);
}

}  // namespace halvane::office::read

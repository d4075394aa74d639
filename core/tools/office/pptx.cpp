/*
 * Turns presentation arguments in JSON into a deck of positioned shapes and passes it on to be
 * written. build() calls convert(), which reads the spec, resolves the theme and runs one Writer
 * over the slides in order; package_parts() then makes the parts and write_package() stores them.
 * The Writer chooses a layout per slide, draws into a Shapes buffer and gathers media, warnings
 * and the image byte total for the whole deck, so the slides must go through the same Writer one
 * after another.
 */
#include "tools/office/pptx.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tools/confine.hpp"
#include "tools/local_tools.hpp"
#include "tools/office/text.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace halvane::office::pptx {
namespace {

namespace fs = std::filesystem;

// Positions are in EMU, 914400 to the inch, on a slide 12192000 wide and 6858000 high. The side
// margins are equal: 640080 + 10911840 = 11551920, which leaves 640080 on the right.
constexpr std::int64_t left_x = 640080;
constexpr std::int64_t full_width = 10911840;
constexpr std::int64_t content_top = 1691640;
constexpr std::int64_t content_bottom = 6309360;
// Must stay equal to content_bottom - content_top: 6309360 - 1691640 = 4617720.
constexpr std::int64_t image_box_height = 4617720;
constexpr std::int64_t row_height = 411480;

[[noreturn]] void os_error(int err) {
  std::error_code ec(err, std::generic_category());
  throw Error(ec.message() + " (os error " + std::to_string(err) + ")");
}

// Reads an open file whole, refusing one over `max_bytes`.
std::string read_fd(int fd, std::uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) os_error(errno);
  if (S_ISDIR(st.st_mode)) os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
  auto too_big = [&] {
    return Error("the image is larger than " + std::to_string(max_bytes >> 20) +
                 " MB; only smaller images can be placed");
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) throw too_big();
  std::string data;
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    // The size from fstat is only a first guess, as the file can grow meanwhile. A full buffer is
    // enlarged, up to max_bytes, and read again until read returns 0; at max_bytes a one-byte
    // probe tells a file that ends there from a longer one.
    if (got == data.size()) {
      if (data.size() >= max_bytes) {
        char probe;
        ssize_t n = ::read(fd, &probe, 1);
        if (n > 0) throw too_big();
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      data.resize(std::min<std::uint64_t>(max_bytes, data.size() * 2 + 65536));
    }
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the tail that resize filled with zeros and no read reached; an empty file gives an
  // empty string.
  data.resize(got);
  return data;
}

std::size_t chars(std::string_view s) { return utf8::length(s); }

// The box, anchor and size match the title placeholder in master(). The accent bar starts 91440
// below the title box (411480 + 914400 = 1325880) and ends above content_top.
void heading(Shapes& sh, const SlideSpec& s, const Theme& t) {
  sh.title(left_x, 411480, full_width, 914400, "b", plain_para(s.title.value_or(""), 3000, t.text, true));
  sh.rect(left_x, 1417320, 731520, 54864, t.accent);
}

// Holds references to the images and the theme, so both must outlive it. slide_ is per slide;
// media, media_bytes_ and warnings grow over all calls of place().
class Writer {
 public:
  Writer(const Images& images, const Theme& theme) : images_(images), theme_(theme) {}

  Slide place(const SlideSpec& s, std::size_t n) {
    Shapes sh;
    // The previous call moved slide_ out, and next_rid() counts its relationships, so each slide
    // has to start from a fresh one.
    slide_ = Slide{};
    slide_.rels.push_back({"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"});
    // Set before the layout runs, because section() replaces it.
    slide_.background = theme_.background;
    Layout layout = choose_layout(s, n);
    switch (layout) {
      case Layout::title: title(sh, s); break;
      case Layout::section: section(sh, s); break;
      case Layout::bullets: bullets(sh, s, n); break;
      case Layout::two_column: two_column(sh, s); break;
      case Layout::table: table(sh, s, n); break;
      case Layout::quote: quote(sh, s); break;
      case Layout::image: image(sh, s, n); break;
    }
    if (layout != Layout::title && layout != Layout::section && layout != Layout::quote)
      sh.footer(static_cast<std::uint32_t>(n), theme_);
    // The relationship and slide_.notes are set together: package_parts() writes notesSlideN.xml
    // only for a slide with notes, and the link would otherwise point at nothing. Blank notes
    // count as none.
    if (s.notes && !is_blank(*s.notes)) {
      slide_.rels.push_back({next_rid(), "notesSlide", "../notesSlides/notesSlide" + std::to_string(n) + ".xml"});
      slide_.notes = *s.notes;
    }
    slide_.shapes = std::move(sh.xml);
    return std::move(slide_);
  }

  std::vector<Media> media;
  std::vector<std::string> warnings;

 private:
  // The id is free only until the next push to rels, so push before asking again. With just the
  // layout present it gives rId2.
  std::string next_rid() const { return "rId" + std::to_string(slide_.rels.size() + 1); }

  void title(Shapes& sh, const SlideSpec& s) {
    sh.rect(0, 0, 164592, 6858000, theme_.accent);
    sh.rect(914400, 1965960, 1097280, 73152, theme_.accent);
    sh.title(914400, 2148840, 10363200, 1463040, "t", plain_para(s.title.value_or(""), 4400, theme_.text, true));
    if (s.subtitle)
      sh.text(914400, 3703320, 10363200, 914400, "t", plain_para(*s.subtitle, 2200, theme_.muted, false));
  }

  void section(Shapes& sh, const SlideSpec& s) {
    slide_.background = theme_.accent;
    sh.title(914400, 2286000, 10363200, 1280160, "b", plain_para(s.title.value_or(""), 4000, "FFFFFF", true));
    if (s.subtitle)
      sh.text(914400, 3703320, 10363200, 914400, "t", plain_para(*s.subtitle, 2000, "E6EBFF", false));
  }

  void bullets(Shapes& sh, const SlideSpec& s, std::size_t n) {
    heading(sh, s, theme_);
    std::int64_t top = content_top;
    if (s.subtitle) {
      sh.text(left_x, content_top, full_width, 548640, "t", plain_para(*s.subtitle, 1800, theme_.muted, false));
      // The subtitle box ends at 1691640 + 548640 = 2240280; the list starts 91440 below it and
      // gives up that height.
      top = 2331720;
    }
    std::vector<Bullet> items = to_bullets(s.bullets);
    sh.text(left_x, top, full_width, content_bottom - top, "t",
            bullet_paras(items, theme_, bullet_size(items, false)));
    if (items.size() >= 9)
      warnings.push_back("slide " + std::to_string(n) + " has " + std::to_string(items.size()) +
                         " bullets; consider splitting it");
  }

  void two_column(Shapes& sh, const SlideSpec& s) {
    heading(sh, s, theme_);
    // Draws one column; without a heading the list moves up to content_top and gains the height.
    auto column = [&](std::int64_t x, const std::vector<nlohmann::json>& raw, const std::optional<std::string>& head) {
      std::int64_t top = content_top;
      if (head) {
        sh.text(x, content_top, 5273040, 457200, "t", plain_para(*head, 2000, theme_.accent, true));
        top = 2240280;
      }
      std::vector<Bullet> items = to_bullets(raw);
      sh.text(x, top, 5273040, content_bottom - top, "t", bullet_paras(items, theme_, bullet_size(items, true)));
    };
    column(left_x, s.left, s.left_title);
    // 5273040 of column plus a gap of 365760. The right column ends at 6278880 + 5273040 =
    // 11551920, the same right edge as the heading.
    column(left_x + 5638800, s.right, s.right_title);
  }

  void table(Shapes& sh, const SlideSpec& s, std::size_t n) {
    heading(sh, s, theme_);
    const std::size_t rows = s.rows.size();
    if (rows == 0) {
      warnings.push_back("slide " + std::to_string(n) + " has the table layout but no rows");
      return;
    }
    if (rows > 14)
      warnings.push_back("slide " + std::to_string(n) + " has " + std::to_string(rows) +
                         " table rows; split it so it fits");
    // Starts at 1 so the division for the column width holds even when every row is empty.
    std::size_t columns = 1;
    for (const auto& r : s.rows) columns = std::max(columns, r.size());
    std::size_t widest = 0;
    for (const auto& r : s.rows) widest = std::max(widest, r.size());
    std::vector<std::vector<std::string>> cells(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      cells[r].reserve(columns);
      for (const auto& v : s.rows[r]) cells[r].push_back(cell_text(v));
      // Pads short rows with empty cells so that every row has `columns` of them.
      cells[r].resize(columns);
    }
    unsigned size = widest <= 6 && rows <= 10 ? 1500 : 1200;
    std::int64_t width = full_width / static_cast<std::int64_t>(columns);
    sh.table(left_x, content_top, width, columns, cells, size, theme_);
  }

  void quote(Shapes& sh, const SlideSpec& s) {
    // Without a quote the title becomes the quoted text, and the check below then keeps it from
    // being drawn twice.
    std::string text = s.quote ? *s.quote : s.title.value_or("");
    if (s.title && s.quote)
      sh.title(914400, 548640, 10363200, 548640, "b", plain_para(*s.title, 2000, theme_.muted, true));
    sh.text(914400, 1188720, 1828800, 1371600, "t", plain_para("\u201C", 12000, theme_.accent, true));
    unsigned size = chars(text) >= 161 ? 2600 : 3200;
    sh.text(1463040, 2011680, 9265920, 2560320, "ctr", quote_paras(text, size, theme_));
    if (s.subtitle) {
      std::string_view a = trim(*s.subtitle);
      // Strips dashes and spaces the caller already typed, so the line gets exactly one leading
      // dash: "- Alan Kay" loses "-" and then " ". The en and em dash are three bytes each in
      // UTF-8.
      for (;;) {
        if (a.starts_with("\u2013") || a.starts_with("\u2014"))
          a.remove_prefix(3);
        else if (a.starts_with("-") || a.starts_with(" "))
          a.remove_prefix(1);
        else
          break;
      }
      std::string line = "\u2014 " + std::string(a);
      sh.text(1463040, 4754880, 9265920, 548640, "t", plain_para(line, 1800, theme_.muted, false));
    }
  }

  void image(Shapes& sh, const SlideSpec& s, std::size_t n) {
    heading(sh, s, theme_);
    std::vector<Bullet> items = to_bullets(s.bullets);
    std::int64_t box_x = left_x;
    std::int64_t box_w = full_width;
    if (!items.empty()) {
      sh.text(left_x, content_top, 5181600, image_box_height, "t", bullet_paras(items, theme_, bullet_size(items, true)));
      // The picture box takes the right half and still ends at the margin: 6096000 + 5455920 =
      // 11551920.
      box_x = 6096000;
      box_w = 5455920;
    }
    if (!s.image) {
      warnings.push_back("slide " + std::to_string(n) + " has the image layout but no image");
      return;
    }
    std::string rid;
    PixelSize px;
    with_context("slide " + std::to_string(n), [&] {
      const std::string& given = *s.image;
      fs::path path = images_.resolve(given);
      std::string ext = utf8::repair(path.extension().string());
      if (!ext.empty()) ext.erase(0, 1);
      for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (ext != "png" && ext != "jpg" && ext != "jpeg")
        throw Error(given + ": only .png and .jpg images can be placed");
      // The inner min keeps the unsigned subtraction from wrapping around.
      std::uint64_t room = max_total_image_bytes - std::min(max_total_image_bytes, media_bytes_);
      std::string data = with_context("reading " + given, [&] {
        if (room == 0) throw Error("the images of this presentation already fill its 200 MB");
        return images_.read(path, std::min(max_image_bytes, room));
      });
      // Stored under the type its bytes have (a photo saved as ".png" is a
      // JPEG), so the package declares what a reader finds; bytes of neither
      // type go under the name's.
      const ImageType type = image_type(data);
      const bool png = type == ImageType::other ? ext == "png" : type == ImageType::png;
      px = image_size(data);
      // Must come before the push below, which moves data away.
      media_bytes_ += data.size();
      // The number runs over the whole deck, so names do not clash. The extensions have to be ones
      // content_types() declares: png and jpeg, not jpg.
      media.push_back({"image" + std::to_string(media.size() + 1) + (png ? ".png" : ".jpeg"), std::move(data)});
      rid = next_rid();
      slide_.rels.push_back({rid, "image", "../media/" + media.back().name});
    });
    // The smaller ratio fits the whole picture in the box, enlarging small ones too. A 64x36
    // picture beside bullets: min(5455920/64, 4617720/36) = 85248.75, so 5455920 by 3068955,
    // centred vertically at y = 1691640 + 774382.
    double scale = std::min(static_cast<double>(box_w) / px.width, static_cast<double>(image_box_height) / px.height);
    auto cx = static_cast<std::int64_t>(px.width * scale);
    auto cy = static_cast<std::int64_t>(px.height * scale);
    sh.picture(rid, box_x + (box_w - cx) / 2, content_top + (image_box_height - cy) / 2, cx, cy);
  }

  const Images& images_;
  const Theme& theme_;
  Slide slide_;
  std::uint64_t media_bytes_ = 0;
};

}  // namespace

// Estimates how full the box is: characters plus 25 per bullet, divided by 0.55 for a half-width
// box. Five bullets of 50 characters give 375 and size 2200 (22 pt); at half width 681 and 2000.
// More than ten bullets always give 1500.
unsigned bullet_size(const std::vector<Bullet>& items, bool half_width) {
  std::uint64_t load = 0;
  for (const Bullet& b : items) load += chars(b.text) + 25;
  if (half_width) load = static_cast<std::uint64_t>(static_cast<double>(load) / 0.55);
  const std::size_t count = items.size();
  if (count <= 5 && load < 450) return 2200;
  if (count <= 7 && load < 700) return 2000;
  if (count <= 10 && load < 1000) return 1800;
  return 1500;
}

Images workspace_images(const tools::LocalTools& tools) {
  const tools::LocalTools* t = &tools;
  return {[t](std::string_view text) { return t->resolve(text); },
          [t](const fs::path& path, std::uint64_t max_bytes) {
            // Not blocking: a named pipe under an image's name must not hold
            // the call; read_fd refuses anything but a plain file.
            tools::Fd fd = tools::confine::open(t->root_handle(), path, O_RDONLY | O_NONBLOCK);
            return read_fd(fd.get(), max_bytes);
          }};
}

Built convert(const nlohmann::json& args, const Images& images) {
  Spec spec = with_context("invalid presentation: expected `slides`", [&] { return read_spec(args); });
  if (spec.slides.empty()) throw Error("a presentation needs at least one slide");
  Built b;
  Deck& d = b.deck;
  d.theme = resolve_theme(spec.theme);
  d.title = spec.slides.front().title.value_or("");
  // The Writer keeps a reference to d.theme, so the theme must be in place first and d must not
  // move while w is in use.
  Writer w(images, d.theme);
  d.slides.reserve(spec.slides.size());
  for (std::size_t n = 1; n <= spec.slides.size(); ++n) d.slides.push_back(w.place(spec.slides[n - 1], n));
  // Only after the last slide, because the Writer names images by the length of this list.
  d.media = std::move(w.media);
  bool notes = std::any_of(d.slides.begin(), d.slides.end(), [](const Slide& s) { return s.notes.has_value(); });
  b.summary = std::to_string(d.slides.size()) + " slides";
  if (notes) b.summary += " with speaker notes";
  for (std::size_t i = 0; i < w.warnings.size(); ++i) b.summary += (i == 0 ? ". Check: " : "; ") + w.warnings[i];
  return b;
}

std::string build(const nlohmann::json& args, const Destination& target, const Images& images, const Clock& clock) {
  // Anything wrong with the arguments or images throws here, before write_package() is called for
  // the target.
  Built b = convert(args, images);
  write_package(target, package_parts(b.deck, clock));
  return std::move(b.summary);
}

}  // namespace halvane::office::pptx

// Hostile and oversized office files: each ends with its text and a note on
// the bound it met, never a crash, a hang or memory without limit.
#include <gtest/gtest.h>


#include "testing/temp_dir.hpp"
#include "tools/office/docx.hpp"
#include "tools/office/read.hpp"
#include "tools/office/zip.hpp"
#include "util/error.hpp"

namespace halvane::office::read {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& parts) {
  ZipWriter z;
  for (const auto& [name, body] : parts) z.add(name, body);
  return z.finish();
}

std::string text_or_error(const fs::path& p, const Limits& limits = {}) {
  try {
    return extract_text(p, -1, limits);
  } catch (const std::exception& e) {
    return "error: " + error_text(e);
  }
}

TEST(OfficeReadBounds, EntryNamesLongerThanAnyBufferReadWhole) {
  TempDir dir;
  const std::string long_name = "ppt/slides/slide" + std::string(1080, '7') + ".xml";
  ASSERT_EQ(long_name.size(), 1100u);
  auto p = dir.write("long.pptx", zip_of({{long_name, "<p:sld/>"},
                                           {"ppt/slides/slide2.xml",
                                            R"(<p:sld xmlns:p="p" xmlns:a="a"><a:p><a:t>two</a:t></a:p></p:sld>)"}}));
  Package package(p.string(), Limits{});
  EXPECT_EQ(package.names(), (std::vector<std::string>{long_name, "ppt/slides/slide2.xml"}));
  EXPECT_EQ(package.part(long_name), "<p:sld/>");
  // The long name's number does not read, so only slide 2 is a slide.
  EXPECT_EQ(extract_text(p), "--- Slide 2 ---\ntwo");
}

TEST(OfficeReadBounds, PackagesPastTheEntryCapAreReadUpToIt) {
  TempDir dir;
  // Every slide misses its notes relationship part: found by walking the
  // directory, 20 001 entries took minutes.
  std::vector<std::pair<std::string, std::string>> parts;
  for (int i = 1; i <= 20001; ++i)
    parts.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml", "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><a:p><a:t>s</a:t></a:p></p:sld>");
  auto p = dir.write("many.pptx", zip_of(parts));
  std::string text = extract_text(p);
  EXPECT_NE(text.find("--- Slide 20000 ---\ns\n\n(only the first 20000 entries of this package were looked at)"),
            std::string::npos)
      << text.substr(text.size() - 200);
  EXPECT_EQ(text.find("Slide 20001"), std::string::npos);

  Limits two;
  two.entries = 2;
  auto late = dir.write("late.docx", zip_of({{"a.xml", "<a/>"}, {"b.xml", "<b/>"}, {"word/document.xml", "<w:document/>"}}));
  EXPECT_EQ(text_or_error(late, two), "error: no word/document.xml among the first 2 entries of this file");
}

// A document our own writer made reads back, however large its body: the
// body is parsed as it unpacks, so the entry cap bounds memory only.
TEST(OfficeReadBounds, WordBodiesAreStreamed) {
  TempDir dir;
  std::string markdown, want;
  for (int i = 0; i < 3000; ++i) {
    std::string line = "Paragraph " + std::to_string(i) + " of a long report.";
    markdown += line + "\n\n";
    want += (want.empty() ? "" : "\n\n") + line;
  }
  fs::path ours = dir / "long.docx";
  docx::build({{"markdown", markdown}}, ours);
  Limits small;
  small.entry_bytes = 64u << 10;
  ASSERT_EQ(Package(ours.string(), small).part("word/document.xml"), std::nullopt) << "the body should pass the cap";
  EXPECT_EQ(text_or_error(ours, small), want);

  Limits short_text;
  short_text.text_bytes = 1000;
  std::string cut = text_or_error(ours, short_text);
  EXPECT_EQ(cut.rfind(want.substr(0, 900), 0), 0u) << cut.substr(0, 200);
  EXPECT_TRUE(cut.ends_with("\n\n(only the first 1000 bytes of text were read)")) << cut;
  EXPECT_LE(cut.size(), 1100u);

  // The package's cap still ends a body that unpacks without end.
  std::string bomb = R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>x</w:t></w:r></w:p><!--)" +
                     std::string(3u << 20, '0') + "--></w:body></w:document>";
  Limits one_mib;
  one_mib.package_bytes = 1u << 20;
  auto p = dir.write("bomb.docx", zip_of({{"word/document.xml", bomb}}));
  EXPECT_EQ(text_or_error(p, one_mib),
            "x\n\n(word/document.xml was read only in part: the package unpacks to more than 1 MiB)");
}

}  // namespace
}  // namespace halvane::office::read

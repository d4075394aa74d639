// Office files written by LibreOffice and by our own writers, read back as
// text. A machine without LibreOffice fails these tests rather than skipping.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "testing/temp_dir.hpp"
#include "tools/office/docx.hpp"
#include "tools/office/read.hpp"

namespace halvane::office::read {
namespace {

namespace fs = std::filesystem;
using halvane::testing::TempDir;

// Converts `source` with LibreOffice into `format`, with a profile of this
// test's own so that parallel runs do not meet; returns the output folder.
fs::path convert(const TempDir& dir, const fs::path& source, const std::string& format,
                 const std::string& infilter = "") {
  fs::path out = dir / ("out-" + format.substr(0, format.find(':')));
  std::string cmd = "HOME='" + dir.path().string() + "' soffice --headless --norestore -env:UserInstallation=file://" +
                    (dir / "profile").string() + (infilter.empty() ? "" : " --infilter='" + infilter + "'") +
                    " --convert-to '" + format + "' --outdir '" + out.string() + "' '" + source.string() +
                    "' >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
  return out;
}

TEST(OfficeReadConsumers, SpreadsheetsFromLibreOffice) {
  TempDir dir;
  auto csv = dir.write("data.csv", "name,qty\nApples,3\nPears,2.5\nTrue,-4\n");
  const std::string want =
      "=== Sheet \"data\" (4 rows \xC3\x97 2 columns) ===\n"
      "A1: name | B1: qty\nA2: Apples | B2: 3\nA3: Pears | B3: 2.5\nA4: True | B4: -4";
  for (const char* format : {"xlsx:Calc MS Excel 2007 XML", "ods", "xls:MS Excel 97"}) {
    fs::path out = convert(dir, csv, format);
    std::string ext(format);
    ext = ext.substr(0, ext.find(':'));
    EXPECT_EQ(extract_text(out / ("data." + ext)), want) << format;
  }
}

TEST(OfficeReadConsumers, WordFromLibreOfficeAndOurWriter) {
  TempDir dir;
  auto html = dir.write("doc.html",
                        "<html><body><h1>Plan</h1><p>First &amp; only.</p>"
                        "<table><tr><td>a</td><td>b</td></tr></table></body></html>");
  fs::path out = convert(dir, html, "docx:MS Word 2007 XML", "HTML (StarWriter)");
  EXPECT_EQ(extract_text(out / "doc.docx"), "# Plan\n\nFirst & only.\n\n| a | b |");

  fs::path ours = dir / "ours.docx";
  docx::build({{"markdown", "# Hi\n\nSome **bold** text\n\n- a\n- b\n\n| x | y |\n|---|---|\n| 1 | 2 |"}}, ours);
  EXPECT_EQ(extract_text(ours), "# Hi\n\nSome bold text\n\n- a\n- b\n| x | y |\n| 1 | 2 |");
}

}  // namespace
}  // namespace halvane::office::read

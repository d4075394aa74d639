#include "tools/office/office_tools.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "tools/office/read.hpp"

namespace halvane::office {
namespace {

using tools::ToolResult;

class OfficeToolsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path ws = std::filesystem::weakly_canonical(dir / "ws");
  std::shared_ptr<OfficeTools> office = OfficeTools::create(ws);
};

TEST_F(OfficeToolsTest, OffersThreeToolsWithSortedSchemas) {
  auto specs = office->tools();
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].name, "create_spreadsheet");
  EXPECT_EQ(specs[1].name, "create_document");
  EXPECT_EQ(specs[2].name, "create_presentation");
  EXPECT_EQ(specs, office->tools());
  EXPECT_EQ(specs[1].description,
            "Create a Word document (.docx) from Markdown: # headings, paragraphs, **bold**, *italic*, `code`, "
            "[links](https://\xE2\x80\xA6), bullet and numbered lists (nested by indenting), > quotes, ``` code blocks "
            "and | pipe | tables |. A line with only --- starts a new page.");
  EXPECT_EQ(specs[1].input_schema.dump(),
            R"j({"properties":{"markdown":{"type":"string"},"page_numbers":{"description":"Page numbers in the footer (default true)","type":"boolean"},)j"
            R"j("path":{"description":"e.g. \"proposal.docx\"","type":"string"},"subtitle":{"type":"string"},)j"
            R"j("title":{"description":"Document title, shown at the top","type":"string"}},"required":["path","markdown"],"type":"object"})j");
  const auto& sheet = specs[0].input_schema["properties"]["sheets"]["items"];
  EXPECT_EQ(sheet.count("required"), 0u);
  EXPECT_EQ(sheet["properties"]["formats"]["items"]["required"], nlohmann::json({"range"}));
  EXPECT_EQ(sheet["properties"]["formats"]["items"]["properties"].size(), 10u);
  EXPECT_EQ(sheet["properties"]["dropdowns"]["items"]["required"], nlohmann::json({"range", "options"}));
  EXPECT_EQ(sheet["properties"]["charts"]["items"]["required"], nlohmann::json({"series"}));
  EXPECT_EQ(sheet["properties"]["charts"]["items"]["properties"]["series"]["items"]["required"],
            nlohmann::json({"values"}));
  EXPECT_EQ(sheet["properties"]["rows"].dump(),
            R"j({"description":"Rows of cells: string, number, boolean, null, formula string or cell object","items":{"type":"array"},"type":"array"})j");
  const auto& slide = specs[2].input_schema["properties"]["slides"]["items"];
  EXPECT_EQ(slide["properties"]["bullets"].dump(), R"j({"items":{},"type":"array"})j");
  EXPECT_EQ(specs[2].input_schema["properties"]["theme"]["properties"]["accent"]["description"],
            "\"#RRGGBB\", default #305AFF");
}

TEST_F(OfficeToolsTest, DispatchAndPaths) {
  for (const char* name : {"Create_Document", "create_document ", "shell"})
    EXPECT_EQ(office->run(name, {{"path", "a.docx"}, {"markdown", "x"}}), ToolResult::error(std::string("unknown tool ") + name));
  for (const char* name : {"create_document", "create_spreadsheet", "create_presentation"}) {
    EXPECT_EQ(office->run(name, nlohmann::json::object()), ToolResult::error("missing string argument `path`"));
    EXPECT_EQ(office->run(name, {{"path", 3}}), ToolResult::error("missing string argument `path`"));
  }
  EXPECT_TRUE(office->run("create_document", {{"path", "../out.docx"}, {"markdown", "x"}}).is_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.docx"));

  ToolResult first = office->run("create_document", {{"path", "notes/report"}, {"markdown", "# Hi\n\ntext"}});
  EXPECT_FALSE(first.is_error) << first.text;
  EXPECT_EQ(first.text.rfind("Created notes/report.docx: ", 0), 0u) << first.text;
  EXPECT_EQ(read::extract_text(ws / "notes/report.docx"), "# Hi\n\ntext");
  ToolResult again = office->run("create_document", {{"path", "notes/report"}, {"markdown", "x"}, {"page_numbers", "no"}});
  EXPECT_EQ(again.text.rfind("Overwrote notes/report.docx: ", 0), 0u) << again.text;
  EXPECT_EQ(office->run("create_document", {{"path", "Report.DOCX"}, {"markdown", "x"}}).text.rfind("Created Report.DOCX", 0), 0u);
  EXPECT_EQ(office->run("create_document", {{"path", "report.txt"}, {"markdown", 5}}),
            ToolResult::error("missing string argument `markdown`"));

  EXPECT_EQ(office->run("create_spreadsheet", {{"path", "b"}, {"sheets", nlohmann::json::array()}}),
            ToolResult::error("a spreadsheet needs at least one sheet"));
  ToolResult book = office->run("create_spreadsheet",
                                nlohmann::json::parse(R"j({"path": "b", "sheets": [{"name": "S", "rows": [["n", 2], ["=B1*2", ""]]}]})j"));
  EXPECT_EQ(book.text.rfind("Created b.xlsx: ", 0), 0u) << book.text;
  EXPECT_EQ(office->run("create_presentation", {{"path", "d"}}), ToolResult::error("a presentation needs at least one slide"));
  EXPECT_EQ(office->run("create_presentation", {{"path", "d"}, {"slides", "x"}}).text.rfind("invalid presentation: expected `slides`: ", 0), 0u);
  ToolResult deck = office->run("create_presentation", nlohmann::json::parse(R"j({"path": "d", "slides": [{"title": "Hello", "notes": "Say hi"}]})j"));
  EXPECT_EQ(deck.text.rfind("Created d.pptx: ", 0), 0u) << deck.text;
  EXPECT_NE(read::extract_text(ws / "d.pptx").find("Hello"), std::string::npos) << read::extract_text(ws / "d.pptx");
  EXPECT_EQ(read::extract_text(ws / "b.xlsx"), "=== Sheet \"S\" (2 rows \xC3\x97 2 columns) ===\nA1: n | B1: 2\nA2: =B1*2");
}

}  // namespace
}  // namespace halvane::office

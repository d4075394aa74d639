// Our values against LibreOffice's: the test writes a workbook of formulas,
// lets LibreOffice recalculate it on load and export every sheet as CSV, and
// compares cell by cell. Where our rules deliberately differ from
// LibreOffice's, the case says why, and the test checks that it still differs
// (so the list stays true).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xlsxwriter.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.hpp"
#include "testing/tools/office/formula/test_support.hpp"
#include "tools/office/formula/book.hpp"

extern char** environ;

namespace halvane::formula {
namespace {

using namespace testing_support;

struct Case {
  std::string ref;  // "J11" or "Other!B2"
  Cell cell;
  const char* differs = nullptr;  // why LibreOffice gives another value
};

// A1:A4 hold 1, "x", nothing, TRUE; B1:B4 1, 2, 3, "9"; C1:C3 case variants
// of apple; D1:D2 10, 20; E1:E3 1, 2, 3; F1:F3 4, "5", =1/0.
std::vector<Case> data() {
  return {
      {"A1", Val(1.0)},      {"A2", Val("x")},      {"A4", Val(true)},
      {"B1", Val(1.0)},      {"B2", Val(2.0)},      {"B3", Val(3.0)},       {"B4", Val("9")},
      {"C1", Val("Apple")},  {"C2", Val("apple ")}, {"C3", Val("APPLE")},
      {"D1", Val(10.0)},     {"D2", Val(20.0)},
      {"E1", Val(1.0)},      {"E2", Val(2.0)},      {"E3", Val(3.0)},
      {"F1", Val(4.0)},      {"F2", Val("5")},      {"F3", F("=1/0")},
      {"G1", Val(2.5)},      {"G2", Val(-1.25)},    {"G3", Val(1e10)},      {"G4", Val(0.1)},
      {"Other!A1", Val(21.0)}, {"Other!A2", Val("text")},
      {"my sheet!A1", Val("here")},
  };
}

// Formulas that LibreOffice computes as we do.
const char* const kSame[] = {
    "=1+2*3", "=(1+2)*3", "=-2^2", "=2^-1", "=10%", "=50%^2", "=5%%", "=-50%", "=SUM(1,2)%",
    "=2-1-1", "=8/2/2", "=--2", "=\"a\"&1", "=\"x\"&1/0", "=1/0&\"x\"", "=1=1", "=1<2<3",
    "=+\"abc\"", "=-\"abc\"", "=A1:A1", "=sum(a1:a3)", "=true", "=FALSE",
    "=SUM(1,000)", "=\"a\"=\"A\"", "=\"10\">5", "=\"1\">2", "=A3=0", "=TRUE=1",
    "=0/0", "=1e308*10", "=-2^0.5", "=0^-1", "=0^0", "=A1+A4>1", "=0.1+0.2", "=1/3", "=2/3", "=1E15", "=1E21", "=1E-7", "=-1/3",
    "=G1*G2", "=G3*G3", "=G4*3", "=A1+A4", "=A4*2", "=A3+1", "=Other!A1*2", "=OTHER!A1+1",
    "='my sheet'!A1", "=Other!A2&\"!\"", "=Other!A3+1", "=A3&\"z\"",
    "=SUM(A2:A3)", "=COUNTA(A1:A4)", "=AVERAGE(A1:A4)", "=AVERAGE(A2:A3)",
    "=PRODUCT(2,3,A1:A4)", "=MIN(A2:A3)", "=MIN(3,-1,2)", "=MAX(3,-1,2)",
    "=MAX(G1:G4)", "=MIN(G1:G4)", "=MEDIAN(3,1,2,10)", "=MEDIAN(3,1,2)", "=MEDIAN(G1:G4)",
    "=AND(A1,A4)", "=OR(A3,0,TRUE)", "=NOT(A3)", "=NOT(\"x\")", "=IF(A3,1)", "=IF(1,2)",
    "=IF(TRUE,1,1/0)", "=IF(1/0,1,2)", "=IF(G2<0,\"neg\",\"pos\")", "=IFERROR(1/0,\"none\")",
    "=IFERROR(5,0)", "=IFERROR(F3,-1)", "=LEN(123.456)", "=LEN(\"straße\")", 
    "=LOWER(\"ÄB\")", "=UPPER(A2)", "=ABS(-3)", "=ABS(\"x\")", "=ABS(G2)",
    "=SQRT(16)", "=ROUND(2.5,0)", "=ROUND(-2.5,0)", "=ROUNDUP(-1.21,1)",
    "=ROUNDDOWN(1.99,0)", "=ROUNDDOWN(-1.29,1)", "=ROUND(1234.5678,-2)", "=ROUND(1.25,1.9)",
    "=ROUND(1234,-1.9)", "=ROUNDUP(G2,0)", "=ROUND(G3/7,3)",
    "=CONCATENATE(A1,\"-\",B2)", "=_xlfn.CONCAT(\"a\",\"b\")",
    "=_xlfn.CONCAT(B1:B4)", "=COUNTIF(B1:B4,\">2\")", "=COUNTIF(B1:B4,\"<>2\")",
    "=COUNTIF(B1:B4,2)", "=COUNTIF(C1:C3,\"apple\")", "=COUNTIF(A1:A4,\"<>x\")",
    "=COUNTIF(G1:G4,\">=2.5\")", "=SUMIF(B1:B3,\">1\",D1:D2)", "=SUMIF(B1:B3,\">1\")",
    "=SUMIF(B1:B4,\"<10\")", "=SUMIF(C1:C3,\"apple\",E1:E3)", "=AVERAGEIF(B1:B3,\">5\")",
    "=AVERAGEIF(B1:B3,\">1\")", "=AVERAGEIF(C1:C3,\"apple\",B1:B3)", "=SUMPRODUCT(E1:E3,F1:F2)",
    "=SUMPRODUCT(E1:E3)", "=SUMPRODUCT(E1:E3,G1:G3)", "=SUMPRODUCT(B1:B3,D1:D3)",
    "=SUM(A3:A1)", "=SUM(E3:E1)", "=SUM(E1:F1)+SUM(F1:E1)", "=A1:B2", "=IF(A1:A2,1,2)",
    "=IFERROR(A1:A4,0)", "=SUM(+E1:E3)", "=$E$1+E$2+$E3", "=IF(E1>E2,\"a\",IF(E2>E3,\"b\",\"c\"))",
    "=IF(AND(E1<E2,OR(E3>5,E1=1)),SUM(E1:E3)*2,0)", "=ROUND(AVERAGE(E1:E3,G1:G2),2)",
    "=MAX(MIN(E1:E3),AVERAGE(D1:D2))/4", "=LEN(UPPER(C1))&LOWER(C3)", "=123456789*1000",
    "=-0.000123", "=1/7", "=2^0.5", "=100/3", "=ROUND(2/3,5)", "=ROUNDUP(1/3,3)",
    "=SUM(G1:G4)/COUNT(G1:G4)", "=E1/E3+D2", "=IF(B4>5,\"text\",\"num\")", "=COUNTIF(B1:B4,\">=1\")",
    "=SUMIF(D1:D2,\">15\")", "=MEDIAN(E1:E3,D1)", "=OR(E1>2,E2>2)", "=AND(E1>0,E2>0,E3>0)",
    "=COUNTA(C1:C3,D1)", "=ABS(G2)*-1", "=LOWER(C1)=C2", "=D1*(1+5%)", "=(D1+D2)/E2^2",
};

std::vector<Case> differing() {
  return {
      {"J200", F("=2^3^2"), "\"^\" is right-associative for us; LibreOffice reads (2^3)^2"},
      {"J201", F("=SUM(A1:A4)"), "LibreOffice keeps booleans in cells as numbers and sums TRUE"},
      {"J202", F("=SUM(A1,A2)"), "a direct text argument must read as a number; LibreOffice skips it"},
      {"J203", F("=AVERAGE(A1,A3)"), "a single empty cell counts as 0; LibreOffice skips it"},
      {"J204", F("=AND(A1:A4)"), "a text in a range is no truth value for us; LibreOffice skips it"},
      {"J205", F("=LEN(1/0)"), "LEN takes an error's text; LibreOffice passes the error on"},
      {"J206", F("=_xlfn.CONCAT(\"a\",1/0,A3,2.5)"), "CONCAT joins an error's text; LibreOffice passes it on"},
      {"J207", F("=SQRT(-4)"), "no function checks for a finite result (NaN); LibreOffice gives an error"},
      {"J208", F("=SUM(1E308,1E308)"), "no function checks for a finite result (inf); LibreOffice gives an error"},
      {"J209", F("=ROUND(1.005,2)"), "rounding works on the binary product (1); LibreOffice rounds the decimal 1.01"},
      {"J210", F("=COUNTIF(C1:C3,\"a*\")"), "criteria have no wildcards; LibreOffice matches apple*"},
      {"J211", F("=COUNTIF(A1:A4,TRUE)"), "the criterion TRUE is the text TRUE; LibreOffice matches the boolean"},
      {"J212", F("=SUMPRODUCT(E1:E3,F1:F3)"), "texts and errors count as 0 in SUMPRODUCT; LibreOffice errs"},
      {"J213", F("=Nope!A1+1"), "a missing sheet reads as empty cells; LibreOffice reports a bad name"},
      {"J214", F("=MEDIAN(A2:A3)"), "MEDIAN of no numbers is #NUM! for us; LibreOffice reports Err:502"},
      {"J215", F("=(-8)^(1/3)"), "a negative base with a fractional power is #NUM!; LibreOffice takes the odd root"},
      {"J216", F("=SQRT(-4)+0"), "the operator turns NaN into #NUM!; LibreOffice errs in SQRT (Err:502)"},
      {"J218", F("=COUNT(A1:A4)"), "LibreOffice keeps booleans in cells as numbers and counts TRUE"},
      {"J219", F("=A1&A4"), "a boolean joins as TRUE; LibreOffice's boolean cell is the number 1"},
      {"J220", F("=LEN(A4)"), "a boolean's text is TRUE; LibreOffice's boolean cell is the number 1"},
      {"J221", F("=CONCATENATE(\"a\",TRUE)"), "a boolean joins as TRUE; LibreOffice joins 1"},
      {"J222", F("=PRODUCT(A2:A3)"), "the product of no numbers is 1; LibreOffice gives 0"},
      {"J223", F("=A3=\"\""), "a text is greater than an empty cell; LibreOffice counts them equal"},
      {"J224", F("=UPPER(\"straße\")"), "full case mapping gives SS; LibreOffice gives the capital sharp s"},
      {"J217", F("=MAX(\"nan\",2)"), "a direct text \"nan\" is #NUM! for us; LibreOffice reports another error"},
      // Cycles: the cell reached again gives #CYCLE!; LibreOffice reports Err:522
      // for every cell of a cycle.
      {"K1", F("=L1+1"), "a cycle is #CYCLE! for us; LibreOffice reports Err:522"},
      {"L1", F("=K1+1"), "a cycle is #CYCLE! for us; LibreOffice reports Err:522"},
      {"K2", F("=IFERROR(L2,0)")},  // both catch the error of the cycle below
      {"L2", F("=K2+1"), "a cycle is #CYCLE! for us; LibreOffice reports Err:522"},
      {"Other!B1", F("=Sheet1!K3"), "a cycle through three sheets is #CYCLE!; LibreOffice reports Err:522"},
      {"K3", F("='my sheet'!B1"), "a cycle through three sheets is #CYCLE!; LibreOffice reports Err:522"},
      {"my sheet!B1", F("=Other!B1"), "a cycle through three sheets is #CYCLE!; LibreOffice reports Err:522"},
  };
}

std::vector<Case> all_cases() {
  std::vector<Case> cases = data();
  unsigned row = 11;
  for (const char* f : kSame) cases.push_back({"J" + std::to_string(row++), F(f)});
  for (auto& c : differing()) cases.push_back(std::move(c));
  return cases;
}

void write_xlsx(const std::string& path, const std::vector<Case>& cases) {
  lxw_workbook* wb = workbook_new(path.c_str());
  ASSERT_NE(wb, nullptr);
  std::map<std::string, lxw_worksheet*> sheets;
  for (const char* name : {"Sheet1", "Other", "my sheet"}) sheets[name] = workbook_add_worksheet(wb, name);
  for (const auto& c : cases) {
    CellKey k = key_of(c.ref);
    lxw_worksheet* ws = sheets.at(k.sheet);
    if (auto* f = std::get_if<Formula>(&c.cell)) {
      worksheet_write_formula(ws, k.row, k.col, f->text.c_str(), nullptr);
      continue;
    }
    const Val& v = std::get<Val>(c.cell);
    if (v.is_number()) worksheet_write_number(ws, k.row, k.col, v.number(), nullptr);
    if (v.is_text()) worksheet_write_string(ws, k.row, k.col, v.str().c_str(), nullptr);
    if (v.is_bool()) worksheet_write_boolean(ws, k.row, k.col, v.boolean(), nullptr);
  }
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Rows of fields of a CSV text (fields in double quotes may hold commas,
// doubled quotes and line breaks).
std::vector<std::vector<std::string>> read_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      rows.back().push_back(std::move(field));
      field.clear();
      rows.emplace_back();
    } else if (c != '\r') {
      field += c;
    }
  }
  if (!field.empty() || !rows.back().empty()) rows.back().push_back(std::move(field));
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

// LibreOffice writes numbers with 15 significant digits, and results of "%"
// in percent.
bool same(const Val& ours, const std::string& theirs) {
  if (ours.is_number()) {
    bool percent = theirs.ends_with('%');
    auto n = read_number(percent ? theirs.substr(0, theirs.size() - 1) : theirs);
    if (n && percent) *n /= 100;
    if (!n || std::isnan(ours.number())) return false;
    double a = ours.number(), b = *n;
    return a == b || std::fabs(a - b) <= 1e-13 * std::max({1.0, std::fabs(a), std::fabs(b)});
  }
  return ours.text() == theirs;
}

TEST(FormulaLibreOffice, ValuesMatchCellByCell) {
  halvane::testing::TempDir dir("formula-lo");
  std::vector<Case> cases = all_cases();
  std::string xlsx = (dir / "book.xlsx").string();
  write_xlsx(xlsx, cases);
  // A private profile per run, told to recalculate every formula on load.
  dir.write("profile/user/registrymodifications.xcu",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
            "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
            "<item oor:path=\"/org.openoffice.Office.Calc/Formula/Load\">"
            "<prop oor:name=\"OOXMLRecalcMode\" oor:op=\"fuse\"><value>0</value></prop></item>\n"
            "</oor:items>\n");
  int rc = run({"soffice", "--headless", "--norestore", "-env:UserInstallation=file://" + (dir / "profile").string(),
                "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1",
                "--outdir", (dir / "out").string(), xlsx});
  ASSERT_EQ(rc, 0) << "soffice (libreoffice-calc-nogui) must be installed";

  std::map<std::string, std::vector<std::vector<std::string>>> sheets;
  for (const char* name : {"Sheet1", "Other", "my sheet"}) {
    std::ifstream in(dir / "out" / ("book-" + std::string(name) + ".csv"), std::ios::binary);
    ASSERT_TRUE(in) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    sheets[name] = read_csv(ss.str());
  }
  auto theirs = [&](const CellKey& k) -> std::string {
    const auto& rows = sheets.at(k.sheet);
    if (k.row >= rows.size() || k.col >= rows[k.row].size()) return {};
    return rows[k.row][k.col];
  };

  Cells cells;
  std::map<CellKey, const Case*> by_key;
  for (const auto& c : cases) {
    cells[key_of(c.ref)] = c.cell;
    by_key[key_of(c.ref)] = &c;
  }
  Book book(cells);
  int compared = 0, differ = 0;
  // Asked in sheet order, row by row, as the workbook writer asks.
  for (const char* name : {"Sheet1", "Other", "my sheet"}) {
    for (const auto& [key, c] : by_key) {
      if (key.sheet != name || !std::holds_alternative<Formula>(c->cell)) continue;
      const std::string& f = std::get<Formula>(c->cell).text;
      auto ours = book.value(key.sheet, key.row, key.col);
      ASSERT_TRUE(ours) << c->ref << " " << f << " was not computed";
      std::string lo = theirs(key);
      if (c->differs) {
        EXPECT_FALSE(same(*ours, lo)) << c->ref << " " << f << ": listed as differing (" << c->differs
                                      << ") but both give " << lo;
        ++differ;
      } else {
        EXPECT_TRUE(same(*ours, lo)) << c->ref << " " << f << ": ours " << ours->cached() << ", LibreOffice "
                                     << lo;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 140);
  EXPECT_GT(differ, 25);
}

}  // namespace
}  // namespace halvane::formula

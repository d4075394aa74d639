// The "_xlfn." prefixes of functions newer than the file format's first
// edition: without them Excel shows #NAME? until the cell is edited.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "tools/office/xlsx.hpp"

namespace halvane::office::xlsx {
namespace {

// Sorted, upper case.
constexpr std::array<std::string_view, 96> future = {
    "ACOT", "ACOTH", "AGGREGATE", "ARABIC", "BASE", "BETA.DIST", "BETA.INV", "BINOM.DIST",
    "BINOM.DIST.RANGE", "BINOM.INV", "BITAND", "BITLSHIFT", "BITOR", "BITRSHIFT", "BITXOR", "CEILING.MATH",
    "CEILING.PRECISE", "CHISQ.DIST", "CHISQ.DIST.RT", "CHISQ.INV", "CHISQ.INV.RT", "CHISQ.TEST", "COMBINA",
    "CONCAT", "CONFIDENCE.NORM", "CONFIDENCE.T", "COT", "COTH", "COVARIANCE.P", "COVARIANCE.S", "CSC", "CSCH",
    "DAYS", "DECIMAL", "ERF.PRECISE", "ERFC.PRECISE", "EXPON.DIST", "F.DIST", "F.DIST.RT", "F.INV", "F.INV.RT",
    "F.TEST", "FILTERXML", "FLOOR.MATH", "FLOOR.PRECISE", "FORECAST.LINEAR", "FORMULATEXT", "GAMMA",
    "GAMMA.DIST", "GAMMA.INV", "GAMMALN.PRECISE", "GAUSS", "HYPGEOM.DIST", "IFNA", "IFS", "IMCOSH", "IMCOT",
    "IMCSC", "IMCSCH", "IMSEC", "IMSECH", "IMSINH", "IMTAN", "ISFORMULA", "ISOWEEKNUM", "LOGNORM.DIST",
    "LOGNORM.INV", "MAXIFS", "MINIFS", "MODE.MULT", "MODE.SNGL", "MUNIT", "NEGBINOM.DIST", "NORM.DIST",
    "NORM.INV", "NORM.S.DIST", "NORM.S.INV", "NUMBERVALUE", "PERCENTILE.EXC", "PERCENTILE.INC",
    "PERCENTRANK.EXC", "PERCENTRANK.INC", "PERMUTATIONA", "PHI", "POISSON.DIST", "QUARTILE.EXC",
    "QUARTILE.INC", "RANK.AVG", "RANK.EQ", "STDEV.P", "STDEV.S", "SWITCH", "TEXTJOIN", "VAR.P", "VAR.S",
    "XOR",
};

// Dots count as part of a name, so NORM.S.DIST is looked up whole and not as three pieces, and so
// do underscores, so MY_CONCAT is one name that misses the table. The cast matters: std::isalnum
// is undefined for a negative char, which a UTF-8 byte can be.
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_'; }

}  // namespace

std::string add_future_prefixes(std::string_view formula) {
  if (formula.find("_xlfn.") != std::string_view::npos) return std::string(formula);
  std::string out;
  out.reserve(formula.size());
  bool in_string = false;
  for (std::size_t i = 0; i < formula.size();) {
    char c = formula[i];
    // A doubled quote inside a string flips the flag twice, so the scan is still inside the string
    // after it.
    if (c == '"') in_string = !in_string;
    if (in_string || !name_char(c) || (i > 0 && name_char(formula[i - 1]))) {
      out += c;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < formula.size() && name_char(formula[end])) ++end;
    // The case is folded only for the lookup, since the table is upper case and binary_search
    // compares bytes.
    std::string name(formula.substr(i, end - i));
    std::string upper = name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    bool call = end < formula.size() && formula[end] == '(';
    // Only a name directly before an opening parenthesis is a call: "=concat(A1)" becomes
    // "=_xlfn.CONCAT(A1)", while a defined name DAYS in "=DAYS+1" stays. Names that don't match
    // keep the case they were typed in.
    if (call && std::binary_search(future.begin(), future.end(), upper)) out += "_xlfn." + upper;
    else out += name;
    i = end;
  }
  return out;
}

}  // namespace halvane::office::xlsx

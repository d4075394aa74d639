#include "tools/office/formula/book.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "tools/office/formula/functions.hpp"
#include "tools/office/formula/tokenizer.hpp"

namespace halvane::formula {
namespace {

constexpr std::uint64_t kMaxRangeCells = 100000;

std::uint64_t pack(std::uint32_t row, std::uint16_t col) { return (std::uint64_t{row} << 16) | col; }

// Where each cell of a sheet lies in the book's entries: open addressing
// with linear probing, which is what references hit hardest.
class CellIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  std::uint32_t find(std::uint64_t key) const {
    if (keys_.empty()) return kNone;
    for (std::size_t i = slot(key);; i = (i + 1) & mask_) {
      if (keys_[i] == key) return vals_[i];
      if (keys_[i] == kEmpty) return kNone;
    }
  }

  // Room for n more keys, made in one step: growing by doubling would hold
  // each smaller table beside the next.
  void reserve(std::size_t n) {
    std::size_t cap = keys_.empty() ? 16 : keys_.size();
    while ((count_ + n) * 2 > cap) cap *= 2;
    if (cap != keys_.size()) rehash(cap);
  }

  // Adds the key unless present; returns whether it was added.
  bool insert(std::uint64_t key, std::uint32_t val) {
    if ((count_ + 1) * 2 > keys_.size()) grow();
    for (std::size_t i = slot(key);; i = (i + 1) & mask_) {
      if (keys_[i] == key) return false;
      if (keys_[i] == kEmpty) {
        keys_[i] = key;
        vals_[i] = val;
        ++count_;
        return true;
      }
    }
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};  // no packed cell is all ones

  std::size_t slot(std::uint64_t key) const {
    key ^= key >> 31;
    key *= 0x9E3779B97F4A7C15ull;
    key ^= key >> 29;
    return static_cast<std::size_t>(key) & mask_;
  }

  void grow() { rehash(keys_.empty() ? 16 : keys_.size() * 2); }

  void rehash(std::size_t cap) {
    std::vector<std::uint64_t> keys = std::move(keys_);
    std::vector<std::uint32_t> vals = std::move(vals_);
    keys_.assign(cap, kEmpty);
    vals_.assign(cap, kNone);
    mask_ = cap - 1;
    count_ = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != kEmpty) insert(keys[i], vals[i]);
    }
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> vals_;
  std::size_t mask_ = 0, count_ = 0;
};


}  // namespace

struct Book::Impl {
  enum class State : std::uint8_t { Fresh, Busy, Done };
  // 48 bytes: a plain value, or a formula's text held as a text value (a
  // Cell would take 8 more, a million cells 8 MB more).
  struct Entry {
    Val value;
    std::uint32_t sheet = 0;
    State state = State::Fresh;
    // A computed formula's value replaces its text in `value` (the memo);
    // a Done cell still holding its formula had no value, for this reason.
    Stop stop = Stop::unsupported;
    bool formula = false;  // `value` is a formula's text
    const Val* plain() const { return formula ? nullptr : &value; }
  };

  std::unordered_map<std::string, std::uint32_t> sheet_ids;
  std::vector<CellIndex> sheets;
  std::vector<Entry> entries;  // filled once: pointers into it stay valid
  Limits limits;

  int depth = 0;                  // levels on the call stack now
  std::vector<Entry*> busy;       // formula cells under evaluation, outermost first
  // Set when the call stack held as many levels as allowed: every rule then
  // gives up at once, nothing is memoised, and the book computes the
  // deepest cell reached (full_path.back()) first before trying again.
  bool full = false;
  std::vector<Entry*> full_path;  // the busy cells at that moment, from `base` on
  std::size_t base = 0;           // busy cells held from earlier passes
  std::uintptr_t stack_top = 0;   // the stack where the current pass began
  std::uint64_t reads = 0;
  // Why the formula being evaluated failed, set where it failed.
  Stop failure = Stop::unsupported;

  // Formulas name few sheets, mostly the same one again: remember the last.
  std::string last_name;
  std::optional<std::uint32_t> last_id;

  std::optional<std::uint32_t> sheet_id(std::string_view name) {
    if (name == last_name && !last_name.empty()) return last_id;
    auto it = sheet_ids.find(to_lower(name));
    last_name = name;
    last_id = it == sheet_ids.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
    return last_id;
  }

  Entry* find(std::uint32_t sheet, std::uint32_t row, std::uint16_t col) {
    std::uint32_t i = sheets[sheet].find(pack(row, col));
    return i == CellIndex::kNone ? nullptr : &entries[i];
  }

  // Whether one more level fits on the call stack; marks the stack full if not.
  bool room() {
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::uintptr_t used = here < stack_top ? stack_top - here : here - stack_top;
    if (depth < limits.stack && used < limits.stack_bytes) return true;
    failure = Stop::depth;
    if (!full) {
      full = true;
      full_path.assign(busy.begin() + static_cast<std::ptrdiff_t>(base), busy.end());
    }
    return false;
  }

  std::optional<Val> eval(Entry& e);
  std::optional<Val> evaluate_formula(std::string_view text, std::uint32_t sheet);
  std::optional<Val> top(Entry& e);
};

static_assert(sizeof(Book::Impl::Entry) <= 48);

namespace {

using Entry = Book::Impl::Entry;
using State = Book::Impl::State;

// One level on the call stack, entered after Impl::room() allowed it.
class Level {
 public:
  explicit Level(Book::Impl& b) : b_(b) { ++b_.depth; }
  ~Level() { --b_.depth; }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

 private:
  Book::Impl& b_;
};

Val arithmetic(std::string_view op, const Val& l, const Val& r) {
  if (l.is_error()) return l;
  if (r.is_error()) return r;
  if (op == "&") return l.text() + r.text();
  if (op != "+" && op != "-" && op != "*" && op != "/" && op != "^") return compare(l, r, op);
  Val a = l.num();
  if (a.is_error()) return a;
  Val b = r.num();
  if (b.is_error()) return b;
  double x = a.number(), y = b.number(), z = 0;
  switch (op[0]) {
    case '+': z = x + y; break;
    case '-': z = x - y; break;
    case '*': z = x * y; break;
    case '/':
      if (y == 0) return Error::Div0;
      z = x / y;
      break;
    default: z = std::pow(x, y); break;
  }
  if (!std::isfinite(z)) return Error::Num;
  return z;
}

Val finite(double z) { return std::isfinite(z) ? Val(z) : Val(Error::Num); }

// Evaluates while it parses: each rule yields a value, or nothing when the
// formula cannot be read or computed here.
class Parser {
 public:
  Parser(Book::Impl& book, std::vector<Tok> toks, std::uint32_t sheet)
      : book_(book), toks_(std::move(toks)), sheet_(sheet) {}

  std::optional<Val> run() {
    auto a = compare();
    if (!a || pos_ != toks_.size()) return std::nullopt;
    return std::move(*a).one();
  }

 private:
  using Result = std::optional<Arg>;

  const Tok* peek() const { return pos_ < toks_.size() ? &toks_[pos_] : nullptr; }
  const Tok* next() { return pos_ < toks_.size() ? &toks_[pos_++] : nullptr; }

  bool peek_op(std::initializer_list<std::string_view> ops) const {
    const Tok* t = peek();
    if (!t || t->kind != Tok::Kind::Op) return false;
    return std::find(ops.begin(), ops.end(), t->text) != ops.end();
  }

  // A left-associative level: operands from `lower`, joined by `ops`.
  template <class Lower>
  Result left(std::initializer_list<std::string_view> ops, Lower lower) {
    Result l = (this->*lower)();
    while (l && peek_op(ops)) {
      std::string op = next()->text;
      Result r = (this->*lower)();
      if (!r) return std::nullopt;
      l = Arg(arithmetic(op, std::move(*l).one(), std::move(*r).one()));
    }
    return l;
  }

  Result compare() { return left({"=", "<>", "<", "<=", ">", ">="}, &Parser::concat); }
  Result concat() { return left({"&"}, &Parser::additive); }
  Result additive() { return left({"+", "-"}, &Parser::multiplicative); }
  Result multiplicative() { return left({"*", "/"}, &Parser::power); }

  Result power() {
    Result base = unary();
    if (!base || !peek_op({"^"})) return base;
    next();
    if (!nest()) return std::nullopt;
    Level level(book_);
    Result exp = power();
    --nesting_;
    if (!exp) return std::nullopt;
    return Arg(arithmetic("^", std::move(*base).one(), std::move(*exp).one()));
  }

  Result unary() {
    if (peek_op({"-", "+"})) {
      bool minus = next()->text == "-";
      if (!nest()) return std::nullopt;
      Level level(book_);
      Result v = unary();
      --nesting_;
      if (!v || !minus) return v;
      Val n = std::move(*v).one().num();
      if (n.is_error()) return Arg(n);
      return Arg(finite(0.0 - n.number()));
    }
    Result v = primary();
    while (v && peek_op({"%"})) {
      next();
      Val n = std::move(*v).one().num();
      v = Arg(n.is_error() ? n : finite(n.number() / 100));
    }
    return v;
  }

  Result primary() {
    const Tok* t = next();
    if (!t) return std::nullopt;
    switch (t->kind) {
      // A literal past the range of a double (1e999) reads as infinity.
      case Tok::Kind::Number: return Arg(finite(t->number));
      case Tok::Kind::Text: return Arg(t->text);
      case Tok::Kind::Ref: return reference(*t);
      case Tok::Kind::Name: {
        const Tok* open = peek();
        if (open && open->kind == Tok::Kind::Open) return function(t->text);
        if (t->text == "TRUE") return Arg(true);
        if (t->text == "FALSE") return Arg(false);
        return std::nullopt;
      }
      case Tok::Kind::Open: {
        if (!nest()) return std::nullopt;
        Level level(book_);
        Result v = compare();
        --nesting_;
        const Tok* close = next();
        if (!v || !close || close->kind != Tok::Kind::Close) return std::nullopt;
        return v;
      }
      default: return std::nullopt;
    }
  }

  Result function(std::string_view name) {
    next();  // "("
    if (!nest()) return std::nullopt;
    Level level(book_);
    std::vector<Arg> args;
    const Tok* t = peek();
    if (t && t->kind == Tok::Kind::Close) {
      next();
    } else {
      while (true) {
        Result a = compare();
        if (!a) return std::nullopt;
        args.push_back(std::move(*a));
        const Tok* sep = next();
        if (!sep) return std::nullopt;
        if (sep->kind == Tok::Kind::Close) break;
        if (sep->kind != Tok::Kind::Sep) return std::nullopt;
      }
    }
    --nesting_;
    while (name.starts_with("_XLFN.")) name.remove_prefix(6);
    auto v = call(name, std::move(args));
    if (!v) return std::nullopt;
    return Arg(std::move(*v));
  }

  Result reference(const Tok& t) {
    std::optional<std::uint32_t> sheet = sheet_;
    if (t.has_sheet) sheet = book_.sheet_id(t.text);
    // Reversed corners are read as the same rectangle with corners swapped,
    // as spreadsheet applications do.
    auto [r1, r2] = std::minmax(t.row1, t.row2);
    auto [c1, c2] = std::minmax(t.col1, t.col2);
    std::uint64_t size = (std::uint64_t{r2} - r1 + 1) * (std::uint64_t{c2} - c1 + 1);
    if (size > kMaxRangeCells) return fail(Stop::range);
    if (book_.reads + size > book_.limits.reads || reads_ + size > book_.limits.formula_reads)
      return fail(Stop::work);
    book_.reads += size;
    reads_ += size;
    auto cell = [&](std::uint32_t r, std::uint16_t c) -> std::optional<Val> {
      if (!sheet) return Val();
      Entry* e = book_.find(*sheet, r, c);
      if (!e) return Val();
      return book_.eval(*e);
    };
    if (size == 1) {
      auto v = cell(r1, c1);
      if (!v) return std::nullopt;
      return Arg(std::move(*v));
    }
    std::vector<Val> values;
    values.reserve(size);
    if (!sheet) {
      values.resize(size);
      return Arg::range(std::move(values));
    }
    // Ranges are what workbooks read most (a column of running totals reads
    // a triangle of cells): plain and computed cells are copied directly.
    for (std::uint64_t r = r1; r <= r2; ++r) {
      for (std::uint32_t c = c1; c <= c2; ++c) {
        Entry* e = book_.find(*sheet, static_cast<std::uint32_t>(r), static_cast<std::uint16_t>(c));
        if (!e) {
          values.emplace_back();
        } else if (const Val* v = e->plain()) {
          values.push_back(*v);
        } else {
          auto computed = book_.eval(*e);
          if (!computed) return std::nullopt;
          values.push_back(std::move(*computed));
        }
      }
    }
    return Arg::range(std::move(values));
  }

  // One more level of nesting in this formula; false past the limit or
  // when the call stack is full.
  bool nest() {
    if (++nesting_ > book_.limits.nesting) {
      book_.failure = Stop::nesting;
      return false;
    }
    return book_.room();
  }

  Result fail(Stop why) {
    book_.failure = why;
    return std::nullopt;
  }

  Book::Impl& book_;
  std::vector<Tok> toks_;
  std::uint32_t sheet_;
  std::size_t pos_ = 0;
  int nesting_ = 0;
  std::uint64_t reads_ = 0;  // cells this formula has read
};

}  // namespace

std::optional<Val> Book::Impl::evaluate_formula(std::string_view text, std::uint32_t sheet) {
  auto toks = tokenize(text);
  if (!toks) return std::nullopt;
  // Each parenthesis is a level of nesting: a formula nested past the limit
  // is known before the parser recurses, whatever the size of its frames.
  int depth = 0;
  for (const Tok& t : *toks) {
    if (t.kind == Tok::Kind::Open && ++depth > limits.nesting) {
      failure = Stop::nesting;
      return std::nullopt;
    }
    if (t.kind == Tok::Kind::Close) --depth;
  }
  auto v = Parser(*this, std::move(*toks), sheet).run();
  if (v && v->is_text() && v->str().size() > limits.text_chars && char_count(v->str()) > limits.text_chars) {
    failure = Stop::text;
    return std::nullopt;
  }
  return v;
}

std::optional<Val> Book::Impl::eval(Entry& e) {
  if (const Val* v = e.plain()) return *v;
  if (e.state == State::Done) {
    failure = e.stop;
    return std::nullopt;
  }
  if (e.state == State::Busy) return Val(Error::Cycle);
  busy.push_back(&e);
  std::optional<Val> result;
  if (room()) {
    e.state = State::Busy;
    Level level(*this);
    failure = Stop::unsupported;
    result = evaluate_formula(e.value.str(), e.sheet);
  }
  busy.pop_back();
  if (full) {
    e.state = State::Fresh;
    return std::nullopt;
  }
  e.state = State::Done;
  e.stop = failure;
  if (result) {
    e.value = *result;
    e.formula = false;
  }
  return result;
}

// Computes a cell from the top of the call stack. When a chain of formula
// cells is deeper than the stack allows, the deepest cell reached is computed
// first, with the cells above it still marked as under evaluation, so each
// cell sees the same memo and the same cycle state as in one deep descent.
std::optional<Val> Book::Impl::top(Entry& e) {
  // path[0..i) are the cells above target i, marked busy and held in `busy`.
  std::vector<Entry*> path{&e};
  std::vector<std::size_t> targets{0};
  while (true) {
    std::size_t i = targets.back();
    base = i;
    depth = 0;
    stack_top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::optional<Val> result = eval(*path[i]);
    if (!full) {
      targets.pop_back();
      std::size_t j = targets.empty() ? 0 : targets.back();
      for (std::size_t k = j; k < i; ++k) path[k]->state = State::Fresh;
      busy.resize(j);
      if (targets.empty()) return result;
      continue;
    }
    full = false;
    // full_path runs from path[i] down to the deepest cell reached. When the
    // target's own nesting filled the stack there is nothing deeper to
    // compute first: the target cannot be computed here.
    if (full_path.size() < 2) {
      path[i]->state = State::Done;
      path[i]->stop = Stop::depth;
      full_path.clear();
      continue;  // taken up again as a computed cell
    }
    path.resize(i);
    path.insert(path.end(), full_path.begin(), full_path.end());
    full_path.clear();
    for (std::size_t k = i; k + 1 < path.size(); ++k) {
      path[k]->state = State::Busy;
      busy.push_back(path[k]);
    }
    targets.push_back(path.size() - 1);
  }
}

namespace {

Limits checked(Limits limits) {
  // The nesting of one formula must fit well inside the stack allowance, or
  // computing the deepest cell first could not make progress.
  limits.stack = std::max(limits.stack, 4);
  limits.nesting = std::clamp(limits.nesting, 1, limits.stack - 2);
  return limits;
}

}  // namespace

Book::Book(Limits limits) : impl_(std::make_unique<Impl>()) { impl_->limits = checked(limits); }

std::uint32_t Book::sheet(std::string_view name) {
  auto [pos, added] = impl_->sheet_ids.try_emplace(to_lower(name), static_cast<std::uint32_t>(impl_->sheets.size()));
  if (added) impl_->sheets.emplace_back();
  return pos->second;
}

void Book::reserve(std::uint32_t sheet, std::size_t cells, std::size_t on_sheet) {
  impl_->entries.reserve(impl_->entries.size() + cells);
  impl_->sheets[sheet].reserve(on_sheet);
}

bool Book::add(std::uint32_t sheet, std::uint32_t row, std::uint16_t col, Cell cell) {
  if (!impl_->sheets[sheet].insert(pack(row, col), static_cast<std::uint32_t>(impl_->entries.size()))) return false;
  Impl::Entry& entry = impl_->entries.emplace_back();
  if (Formula* f = std::get_if<Formula>(&cell)) {
    entry.value = Val(std::move(f->text));
    entry.formula = true;
  } else {
    entry.value = std::move(std::get<Val>(cell));
  }
  entry.sheet = sheet;
  return true;
}

Book::Book(Cells cells, Limits limits) : Book(limits) {
  // The map holds each sheet's cells together: look each name up once.
  impl_->entries.reserve(cells.size());
  const std::string* last = nullptr;
  std::uint32_t id = 0;
  for (auto& [key, cell] : cells) {
    if (!last || key.sheet != *last) {
      last = &key.sheet;
      id = sheet(key.sheet);
      std::size_t n = 0;
      for (auto run = cells.find(key); run != cells.end() && run->first.sheet == key.sheet; ++run) ++n;
      impl_->sheets[id].reserve(n);
    }
    add(id, key.row, key.col, std::move(cell));
  }
}

Book::Book(std::vector<SheetCells> sheets, Limits limits) : Book(limits) {
  std::size_t total = 0;
  for (const SheetCells& s : sheets) total += s.cells.size();
  impl_->entries.reserve(total);
  for (SheetCells& s : sheets) {
    const std::uint32_t id = sheet(s.name);
    impl_->sheets[id].reserve(s.cells.size());
    // The first of two cells at one position is kept, as a map keeps it.
    for (Placed& c : s.cells) add(id, c.row, c.col, std::move(c.cell));
    std::vector<Placed>().swap(s.cells);  // given back as soon as taken over
  }
}

Book::~Book() = default;
Book::Book(Book&&) noexcept = default;
Book& Book::operator=(Book&&) noexcept = default;

std::optional<Val> Book::value(std::string_view sheet, std::uint32_t row, std::uint16_t col) const {
  auto id = impl_->sheet_id(sheet);
  if (!id) return Val();
  Impl::Entry* e = impl_->find(*id, row, col);
  if (!e) return Val();
  return impl_->top(*e);
}

Stop Book::why_not(std::string_view sheet, std::uint32_t row, std::uint16_t col) const {
  auto id = impl_->sheet_id(sheet);
  Impl::Entry* e = id ? impl_->find(*id, row, col) : nullptr;
  return e ? e->stop : Stop::unsupported;
}

}  // namespace halvane::formula

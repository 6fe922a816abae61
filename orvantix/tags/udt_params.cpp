// UDT parameters: the parameter list of a type, the values of one instance,
// and the substitution of {Param} and {Param+1} brace pairs in member texts.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "orvantix/tags/udt.hpp"
#include "orvantix/base/text.hpp"

namespace ox::tags {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

using json::field;

// --- the arithmetic inside braces ---------------------------------------------

// Not well-formed: the brace pair is left as written.
struct Malformed {};
// A name without a value.
struct MissingName {};
class DivisionByZero : public InvalidValue {
 public:
  DivisionByZero() : InvalidValue("divisão por zero") {}
};

struct Num {
  bool is_int = true;
  std::int64_t i = 0;
  double d = 0.0;
  double real() const { return is_int ? static_cast<double>(i) : d; }
  static Num of(std::int64_t v) { return {true, v, 0.0}; }
  static Num of(double v) { return {false, 0, v}; }
};

Num from_json(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return Num::of(static_cast<double>(v.get<std::uint64_t>()));
    return Num::of(v.get<std::int64_t>());
  }
  return Num::of(v.get<double>());
}

Json to_json(const Num& n) { return n.is_int ? Json(n.i) : Json(n.d); }

struct Node {
  enum Kind { NUMBER, NAME, UNARY, BINARY, INVALID } kind = INVALID;
  Num num;
  std::string text;  // the name, or the operator
  std::vector<std::unique_ptr<Node>> kids;
};
using NodePtr = std::unique_ptr<Node>;

NodePtr make(Node::Kind k, std::string t = {}) {
  auto n = std::make_unique<Node>();
  n->kind = k;
  n->text = std::move(t);
  return n;
}

const std::unordered_set<std::string> kKeywords{
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};

struct Token {
  enum Kind { NUM, NAME, KEYWORD, STRING, OP, END } kind = END;
  std::string text;
  Num num;
  bool number_ok = true;  // false for imaginary literals
  static Token of(Kind k, std::string t) {
    Token out;
    out.kind = k;
    out.text = std::move(t);
    return out;
  }
};

// Reads the expression syntax of the embedded scripting language, as far as
// telling well-formed texts from others needs.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    int depth = 0;
    while (true) {
      skip_blanks(depth);
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      if (is_digit(c) || (c == '.' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))) {
        out.push_back(number());
        continue;
      }
      if (is_alpha(c) || static_cast<unsigned char>(c) >= 0x80) {
        std::string word = name();
        if (i_ < s_.size() && (s_[i_] == '\'' || s_[i_] == '"') && is_string_prefix(word)) {
          string_literal();
          out.push_back(Token::of(Token::STRING, word));
          continue;
        }
        out.push_back(Token::of(kKeywords.count(word) ? Token::KEYWORD : Token::NAME, word));
        continue;
      }
      if (c == '\'' || c == '"') {
        string_literal();
        out.push_back(Token::of(Token::STRING, ""));
        continue;
      }
      std::string op = oper();
      if (op == "(" || op == "[" || op == "{") ++depth;
      if (op == ")" || op == "]" || op == "}") {
        if (--depth < 0) throw Malformed{};
      }
      out.push_back(Token::of(Token::OP, op));
    }
    if (depth != 0) throw Malformed{};
    out.push_back(Token::of(Token::END, ""));
    return out;
  }

 private:
  void skip_blanks(int depth) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\f') {
        ++i_;
      } else if (c == '\n' || c == '\r') {
        if (depth == 0) throw Malformed{};
        ++i_;
      } else if (c == '\\' && i_ + 1 < s_.size() && (s_[i_ + 1] == '\n' || s_[i_ + 1] == '\r')) {
        i_ += 2;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }

  static bool is_string_prefix(const std::string& w) {
    static const std::unordered_set<std::string> p{"r", "u", "b", "f", "br", "rb", "fr", "rf"};
    return p.count(text::lower(w)) > 0;
  }

  std::string name() {
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (is_alpha(c) || is_digit(c)) {
        ++i_;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x80) break;
      char32_t cp = 0;
      const std::size_t len = text::decode_utf8(s_, i_, cp);
      if (len == 0 || !text::is_word_char(cp)) throw Malformed{};
      i_ += len;
    }
    std::string w(s_.substr(start, i_ - start));
    if (is_digit(w.front())) throw Malformed{};
    return w;
  }

  void string_literal() {
    const char q = s_[i_];
    const bool triple = s_.substr(i_, 3) == std::string(3, q);
    i_ += triple ? 3 : 1;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (!triple && (c == '\n' || c == '\r')) throw Malformed{};
      if (c == q && (!triple || s_.substr(i_, 3) == std::string(3, q))) {
        i_ += triple ? 3 : 1;
        return;
      }
      ++i_;
    }
    throw Malformed{};
  }

  // Digits with single "_" between them; returns the digits without "_".
  std::string digits(bool (*ok)(char)) {
    std::string out;
    while (i_ < s_.size()) {
      if (ok(s_[i_])) {
        out += s_[i_++];
      } else if (s_[i_] == '_' && !out.empty() && i_ + 1 < s_.size() && ok(s_[i_ + 1])) {
        ++i_;
      } else {
        break;
      }
    }
    return out;
  }

  Token number() {
    Token t = Token::of(Token::NUM, "");
    auto dec = [](char c) { return is_digit(c); };
    if (s_[i_] == '0' && i_ + 1 < s_.size() &&
        std::string_view("xXoObB").find(s_[i_ + 1]) != std::string_view::npos) {
      const char base_c = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[i_ + 1])));
      i_ += 2;
      if (i_ < s_.size() && s_[i_] == '_') ++i_;
      bool (*ok)(char) =
          base_c == 'x' ? +[](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
          : base_c == 'o' ? +[](char c) { return c >= '0' && c <= '7'; }
                          : +[](char c) { return c == '0' || c == '1'; };
      std::string ds = digits(ok);
      if (ds.empty()) throw Malformed{};
      end_of_number();
      const int base = base_c == 'x' ? 16 : base_c == 'o' ? 8 : 2;
      errno = 0;
      const unsigned long long v = std::strtoull(ds.c_str(), nullptr, base);
      t.num = (errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX))
                  ? Num::of(static_cast<double>(v))
                  : Num::of(static_cast<std::int64_t>(v));
      return t;
    }
    std::string intpart = digits(dec);
    bool is_float = false;
    std::string text = intpart;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      text += '.';
      text += digits(dec);
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      std::size_t save = i_;
      ++i_;
      std::string exp = "e";
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) exp += s_[i_++];
      std::string ed = digits(dec);
      if (ed.empty()) {
        i_ = save;
        throw Malformed{};
      }
      is_float = true;
      text += exp + ed;
    }
    if (i_ < s_.size() && (s_[i_] == 'j' || s_[i_] == 'J')) {
      ++i_;
      t.number_ok = false;
      end_of_number();
      return t;
    }
    end_of_number();
    if (!is_float) {
      if (intpart.size() > 1 && intpart[0] == '0' &&
          intpart.find_first_not_of('0') != std::string::npos)
        throw Malformed{};
      errno = 0;
      const long long v = std::strtoll(intpart.c_str(), nullptr, 10);
      t.num = errno == ERANGE ? Num::of(std::strtod(intpart.c_str(), nullptr))
                              : Num::of(static_cast<std::int64_t>(v));
      return t;
    }
    t.num = Num::of(std::strtod(text.c_str(), nullptr));
    return t;
  }

  void end_of_number() {
    if (i_ < s_.size() &&
        (is_alpha(s_[i_]) || is_digit(s_[i_]) || static_cast<unsigned char>(s_[i_]) >= 0x80)) {
      // "1if x else y" still reads; anything else glued to a number does not.
      for (const char* kw : {"if", "else", "and", "or", "in", "is", "not", "for"})
        if (s_.substr(i_, std::char_traits<char>::length(kw)) == kw) return;
      throw Malformed{};
    }
  }

  std::string oper() {
    static const char* kLong[] = {"**=", "//=", ">>=", "<<=", "...", "**", "//", "<<",
                                  ">>",  "<=",  ">=",  "==",  "!=",  ":=", "->", "+=",
                                  "-=",  "*=",  "/=",  "%=",  "&=",  "|=", "^=", "@="};
    for (const char* op : kLong) {
      const std::size_t n = std::char_traits<char>::length(op);
      if (s_.substr(i_, n) == op) {
        i_ += n;
        return op;
      }
    }
    const char c = s_[i_];
    if (std::string_view("+-*/%@&|^~<>()[]{},:.;=").find(c) == std::string_view::npos)
      throw Malformed{};
    ++i_;
    return std::string(1, c);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Texts beyond these bounds are no brace expression of a member: they are
// left as written instead of being parsed (and evaluated) recursively.
constexpr std::size_t kMaxTokens = 4096;
constexpr int kMaxNesting = 400;

class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : t_(std::move(toks)) {
    if (t_.size() > kMaxTokens) throw Malformed{};
  }

  NodePtr run() {
    NodePtr n = test_list();
    if (peek().kind != Token::END) throw Malformed{};
    return n;
  }

 private:
  const Token& peek(std::size_t ahead = 0) const { return t_[std::min(p_ + ahead, t_.size() - 1)]; }
  bool is_op(const char* op, std::size_t ahead = 0) const {
    return peek(ahead).kind == Token::OP && peek(ahead).text == op;
  }
  bool is_kw(const char* kw) const { return peek().kind == Token::KEYWORD && peek().text == kw; }
  void expect_op(const char* op) {
    if (!is_op(op)) throw Malformed{};
    ++p_;
  }
  static NodePtr invalid(std::vector<NodePtr> kids = {}) {
    NodePtr n = make(Node::INVALID);
    n->kids = std::move(kids);
    return n;
  }

  // test (',' test)* [','] — more than one makes a tuple.
  NodePtr test_list() {
    NodePtr first = test();
    if (!is_op(",")) return first;
    std::vector<NodePtr> kids;
    kids.push_back(std::move(first));
    while (is_op(",")) {
      ++p_;
      if (peek().kind == Token::END || is_op(")")) break;
      kids.push_back(test());
    }
    return invalid(std::move(kids));
  }

  struct Nesting {
    explicit Nesting(int& d) : d_(d) {
      if (++d_ > kMaxNesting) throw Malformed{};
    }
    ~Nesting() { --d_; }
    int& d_;
  };

  NodePtr test() {
    Nesting guard(depth_);
    if (is_kw("lambda")) {
      ++p_;
      while (!is_op(":")) {
        if (peek().kind == Token::END) throw Malformed{};
        ++p_;
      }
      ++p_;
      std::vector<NodePtr> kids;
      kids.push_back(test());
      return invalid(std::move(kids));
    }
    NodePtr n = or_test();
    if (is_kw("if")) {
      ++p_;
      std::vector<NodePtr> kids;
      kids.push_back(std::move(n));
      kids.push_back(or_test());
      if (!is_kw("else")) throw Malformed{};
      ++p_;
      kids.push_back(test());
      return invalid(std::move(kids));
    }
    return n;
  }

  NodePtr or_test() {
    NodePtr n = and_test();
    while (is_kw("or")) {
      ++p_;
      std::vector<NodePtr> kids;
      kids.push_back(std::move(n));
      kids.push_back(and_test());
      n = invalid(std::move(kids));
    }
    return n;
  }
  NodePtr and_test() {
    NodePtr n = not_test();
    while (is_kw("and")) {
      ++p_;
      std::vector<NodePtr> kids;
      kids.push_back(std::move(n));
      kids.push_back(not_test());
      n = invalid(std::move(kids));
    }
    return n;
  }
  NodePtr not_test() {
    if (is_kw("not")) {
      ++p_;
      std::vector<NodePtr> kids;
      kids.push_back(not_test());
      return invalid(std::move(kids));
    }
    return comparison();
  }
  bool comp_op() {
    static const std::set<std::string> ops{"<", ">", "==", ">=", "<=", "!="};
    if (peek().kind == Token::OP && ops.count(peek().text)) {
      ++p_;
      return true;
    }
    if (is_kw("in")) {
      ++p_;
      return true;
    }
    if (is_kw("not") && peek(1).kind == Token::KEYWORD && peek(1).text == "in") {
      p_ += 2;
      return true;
    }
    if (is_kw("is")) {
      ++p_;
      if (is_kw("not")) ++p_;
      return true;
    }
    return false;
  }
  NodePtr comparison() {
    NodePtr n = binary_level(0);
    while (comp_op()) {
      std::vector<NodePtr> kids;
      kids.push_back(std::move(n));
      kids.push_back(binary_level(0));
      n = invalid(std::move(kids));
    }
    return n;
  }

  // Levels of binary operators, loosest first; only + - * / // % are
  // arithmetic, the others are well-formed but refused when evaluated.
  NodePtr binary_level(int level) {
    static const std::vector<std::vector<std::string>> kLevels{
        {"|"}, {"^"}, {"&"}, {"<<", ">>"}, {"+", "-"}, {"*", "/", "//", "%", "@"}};
    if (level == static_cast<int>(kLevels.size())) return factor();
    NodePtr n = binary_level(level + 1);
    while (peek().kind == Token::OP) {
      const auto& ops = kLevels[level];
      if (std::find(ops.begin(), ops.end(), peek().text) == ops.end()) break;
      const std::string op = peek().text;
      ++p_;
      NodePtr b = make(level >= 4 && op != "@" ? Node::BINARY : Node::INVALID, op);
      b->kids.push_back(std::move(n));
      b->kids.push_back(binary_level(level + 1));
      n = std::move(b);
    }
    return n;
  }

  NodePtr factor() {
    Nesting guard(depth_);
    if (is_op("+") || is_op("-") || is_op("~")) {
      const std::string op = peek().text;
      ++p_;
      NodePtr u = make(op == "~" ? Node::INVALID : Node::UNARY, op);
      u->kids.push_back(factor());
      return u;
    }
    return power();
  }

  NodePtr power() {
    NodePtr n = primary();
    if (is_op("**")) {
      ++p_;
      std::vector<NodePtr> kids;
      kids.push_back(std::move(n));
      kids.push_back(factor());
      return invalid(std::move(kids));
    }
    return n;
  }

  NodePtr primary() {
    NodePtr n = atom();
    while (true) {
      if (is_op("(") || is_op("[")) {
        const std::string close = is_op("(") ? ")" : "]";
        ++p_;
        std::vector<NodePtr> kids;
        kids.push_back(std::move(n));
        items(close, kids);
        n = invalid(std::move(kids));
      } else if (is_op(".")) {
        ++p_;
        if (peek().kind != Token::NAME) throw Malformed{};
        ++p_;
        std::vector<NodePtr> kids;
        kids.push_back(std::move(n));
        n = invalid(std::move(kids));
      } else {
        return n;
      }
    }
  }

  // The inside of a bracket pair after its opening: elements, slices, keyword
  // arguments, dictionary entries, unpacking and comprehension clauses.
  void items(const std::string& close, std::vector<NodePtr>& kids) {
    while (!is_op(close.c_str())) {
      if (is_op("*") || is_op("**")) ++p_;
      bool any = false;
      if (!is_op(":") && !is_op(",") && !is_op(close.c_str())) {
        kids.push_back(test());
        any = true;
      }
      while (is_op(":") || is_op("=") || is_op(":=") || is_kw("for") || is_kw("async") ||
             is_kw("if")) {
        if (is_kw("for") || is_kw("async")) {
          if (is_kw("async")) ++p_;
          ++p_;
          kids.push_back(or_test());
          while (is_op(",")) {
            ++p_;
            kids.push_back(or_test());
          }
          if (!is_kw("in")) throw Malformed{};
          ++p_;
          kids.push_back(or_test());
        } else if (is_kw("if")) {
          ++p_;
          kids.push_back(or_test());
        } else {
          ++p_;
          if (!is_op(":") && !is_op(",") && !is_op(close.c_str())) kids.push_back(test());
        }
        any = true;
      }
      if (!any && !is_op(",")) throw Malformed{};
      if (is_op(",")) {
        ++p_;
        continue;
      }
      if (!is_op(close.c_str())) throw Malformed{};
    }
    ++p_;
  }

  NodePtr atom() {
    const Token& t = peek();
    switch (t.kind) {
      case Token::NUM: {
        ++p_;
        if (!t.number_ok) return invalid();
        NodePtr n = make(Node::NUMBER);
        n->num = t.num;
        return n;
      }
      case Token::NAME: {
        ++p_;
        return make(Node::NAME, t.text);
      }
      case Token::STRING: {
        while (peek().kind == Token::STRING) ++p_;
        return invalid();
      }
      case Token::KEYWORD:
        if (t.text == "None" || t.text == "True" || t.text == "False") {
          ++p_;
          return invalid();
        }
        throw Malformed{};
      case Token::OP:
        if (t.text == "...") {
          ++p_;
          return invalid();
        }
        if (t.text == "(") {
          ++p_;
          if (is_op(")")) {
            ++p_;
            return invalid();  // the empty tuple
          }
          std::vector<NodePtr> kids;
          NodePtr inner = test();
          if (is_op(")")) {
            ++p_;
            return inner;
          }
          kids.push_back(std::move(inner));
          items(")", kids);
          return invalid(std::move(kids));
        }
        if (t.text == "[" || t.text == "{") {
          const std::string close = t.text == "[" ? "]" : "}";
          ++p_;
          std::vector<NodePtr> kids;
          items(close, kids);
          return invalid(std::move(kids));
        }
        throw Malformed{};
      default:
        throw Malformed{};
    }
  }

  std::vector<Token> t_;
  std::size_t p_ = 0;
  int depth_ = 0;
};

NodePtr parse_expr(std::string_view s) { return Parser(Lexer(s).run()).run(); }

void collect_names(const Node& n, std::set<std::string>& out) {
  if (n.kind == Node::NAME) out.insert(n.text);
  for (const auto& k : n.kids) collect_names(*k, out);
}

Num floor_div(const Num& a, const Num& b) {
  if (a.is_int && b.is_int) {
    if (b.i == 0) throw DivisionByZero();
    if (a.i == INT64_MIN && b.i == -1) return Num::of(-static_cast<double>(INT64_MIN));
    std::int64_t q = a.i / b.i;
    if ((a.i % b.i != 0) && ((a.i < 0) != (b.i < 0))) --q;
    return Num::of(q);
  }
  const double x = a.real(), y = b.real();
  if (y == 0.0) throw DivisionByZero();
  double mod = std::fmod(x, y);
  double div = (x - mod) / y;
  if (mod != 0.0) {
    if ((y < 0) != (mod < 0)) div -= 1.0;
  }
  double fl;
  if (div != 0.0) {
    fl = std::floor(div);
    if (div - fl > 0.5) fl += 1.0;
  } else {
    fl = std::copysign(0.0, x / y);
  }
  return Num::of(fl);
}

Num modulo(const Num& a, const Num& b) {
  if (a.is_int && b.is_int) {
    if (b.i == 0) throw DivisionByZero();
    if (b.i == -1) return Num::of(std::int64_t{0});
    std::int64_t r = a.i % b.i;
    if (r != 0 && ((r < 0) != (b.i < 0))) r += b.i;
    return Num::of(r);
  }
  const double x = a.real(), y = b.real();
  if (y == 0.0) throw DivisionByZero();
  double mod = std::fmod(x, y);
  if (mod != 0.0) {
    if ((y < 0) != (mod < 0)) mod += y;
  } else {
    mod = std::copysign(0.0, y);
  }
  return Num::of(mod);
}

Num arith(const std::string& op, const Num& a, const Num& b) {
  if (op == "/") {
    if (b.real() == 0.0) throw DivisionByZero();
    return Num::of(a.real() / b.real());
  }
  if (op == "//") return floor_div(a, b);
  if (op == "%") return modulo(a, b);
  if (a.is_int && b.is_int) {
    std::int64_t r = 0;
    bool over = false;
    if (op == "+") over = __builtin_add_overflow(a.i, b.i, &r);
    if (op == "-") over = __builtin_sub_overflow(a.i, b.i, &r);
    if (op == "*") over = __builtin_mul_overflow(a.i, b.i, &r);
    if (!over) return Num::of(r);
  }
  const double x = a.real(), y = b.real();
  if (op == "+") return Num::of(x + y);
  if (op == "-") return Num::of(x - y);
  return Num::of(x * y);
}

Num eval(const Node& n, const Json& params) {
  switch (n.kind) {
    case Node::NUMBER:
      return n.num;
    case Node::NAME: {
      const Json* v = field(params, n.text.c_str());
      if (!v) throw MissingName{};
      return from_json(udt_num(*v));
    }
    case Node::UNARY: {
      Num v = eval(*n.kids[0], params);
      if (n.text == "+") return v;
      if (v.is_int) {
        if (v.i == INT64_MIN) return Num::of(-static_cast<double>(v.i));
        return Num::of(-v.i);
      }
      return Num::of(-v.d);
    }
    case Node::BINARY: {
      Num a = eval(*n.kids[0], params);
      Num b = eval(*n.kids[1], params);
      return arith(n.text, a, b);
    }
    default:
      throw InvalidValue("conta inválida");
  }
}

// Integer literal: sign, digits, single "_" between digits.
std::optional<std::int64_t> int_literal(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
  std::string digits;
  for (; i < s.size(); ++i) {
    if (is_digit(s[i])) {
      digits += s[i];
    } else if (s[i] == '_' && is_digit(s[i - 1]) && i + 1 < s.size() && is_digit(s[i + 1])) {
      continue;
    } else {
      return std::nullopt;
    }
  }
  errno = 0;
  const long long v = std::strtoll(digits.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;  // read as a real below
  return neg ? -v : v;
}

}  // namespace

bool param_name_match(std::string_view name) {
  if (name.empty() || name.size() > 40 || !is_alpha(name[0])) return false;
  for (char c : name)
    if (!is_alpha(c) && !is_digit(c)) return false;
  return true;
}

Json udt_num(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return v;
  std::string s = text::strip(json::py_str(v));
  for (char& c : s)
    if (c == ',') c = '.';
  if (auto i = int_literal(s)) return *i;
  if (auto d = parse_number(s)) return *d;
  throw InvalidValue("valor não é número: " + quoted(v));
}

std::string fmt_num(const Json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d)) {
      if (std::fabs(d) < 9.2e18) return std::to_string(static_cast<std::int64_t>(d));
      return fmt::format("{:.0f}", d);
    }
  }
  return json::py_str(v);
}

Json clean_params(const Json& raw) {
  Json out = Json::array();
  if (!text::truthy(raw)) return out;
  if (!raw.is_array()) {
    // A text is walked by its characters and an object by its keys: neither
    // gives objects. Other values are no list at all.
    throw UdtError("parâmetro deve ser um objeto");
  }
  std::set<std::string> seen;
  for (const Json& el : raw) {
    if (!el.is_object()) throw UdtError("parâmetro deve ser um objeto");
    const std::string name = text::strip(text_or_empty(field(el, "name")));
    if (!param_name_match(name))
      throw UdtError("nome de parâmetro inválido: " + quoted(Json(name)) +
                     " (letras, números e _, começando com letra)");
    if (name == BUILTIN || name == BUILTIN_PATH)
      throw UdtError(fmt::format("{} é reservado ({} = nome da instância, {} = caminho dela)", name,
                                 BUILTIN, BUILTIN_PATH));
    const std::string low = text::lower(name);
    if (!seen.insert(low).second) throw UdtError("parâmetro repetido: " + name);
    const Json* t = field(el, "type");
    const Json type = t && text::truthy(*t) ? *t : Json("text");
    const std::string type_text = json::py_str(type);
    if (std::find(PARAM_TYPES.begin(), PARAM_TYPES.end(), type_text) == PARAM_TYPES.end())
      throw UdtError(name + ": tipo inválido " + quoted(type) + " (use text, number, device)");
    const Json* dv = field(el, "default");
    Json def = dv && !dv->is_null() ? *dv : Json("");
    if (type_text == "number" && !text::strip(json::py_str(def)).empty()) {
      try {
        def = udt_num(def);
      } catch (const InvalidValue&) {
        throw UdtError(name + ": valor padrão não é número: " + quoted(def));
      }
    }
    Json rec = Json::object();
    rec["name"] = name;
    rec["type"] = type_text;
    rec["default"] = std::move(def);
    rec["description"] = text_or_empty(field(el, "description"));
    out.push_back(std::move(rec));
  }
  return out;
}

Json resolve_params(const Json& udt, const Json& given, const std::string& inst_name,
                    const std::string& inst_path) {
  Json out = Json::object();
  const Json* params = field(udt, "params");
  if (params && params->is_array()) {
    for (const Json& p : *params) {
      const std::string name = p.value("name", "");
      Json v;
      if (const Json* g = field(given, name.c_str())) v = *g;
      if (v.is_null() || text::strip(json::py_str(v)).empty()) v = p.value("default", Json(""));
      if (p.value("type", "") == "number" && !text::strip(json::py_str(v)).empty()) {
        try {
          v = udt_num(v);
        } catch (const InvalidValue&) {
          throw UdtError(name + ": valor não é número: " + quoted(v));
        }
      }
      out[name] = std::move(v);
    }
  }
  out[std::string(BUILTIN)] = inst_name;
  out[std::string(BUILTIN_PATH)] = inst_path.empty() ? inst_name : inst_path;
  return out;
}

std::optional<std::string> calc(std::string_view expr, const Json& params) {
  const std::string e = text::strip(expr);
  if (const Json* v = field(params, e.c_str())) return json::py_str(*v);
  NodePtr tree;
  try {
    tree = parse_expr(e);
  } catch (const Malformed&) {
    return std::nullopt;
  }
  std::set<std::string> names;
  collect_names(*tree, names);
  if (names.empty()) return std::nullopt;
  for (const auto& n : names)
    if (!field(params, n.c_str())) return std::nullopt;
  try {
    return fmt_num(to_json(eval(*tree, params)));
  } catch (const MissingName&) {
    return std::nullopt;
  } catch (const std::invalid_argument& err) {
    throw UdtError("conta inválida {" + e + "}: " + err.what());
  }
}

namespace {

// Calls `on_pair(start, end, content)` for every brace pair, left to right.
template <class F>
void for_each_brace(std::string_view s, F&& on_pair) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t open = s.find('{', i);
    if (open == std::string_view::npos) return;
    std::size_t j = open + 1;
    while (j < s.size() && s[j] != '{' && s[j] != '}') ++j;
    if (j >= s.size()) return;
    if (s[j] == '{' || j == open + 1) {
      i = s[j] == '{' ? j : j + 1;
      continue;
    }
    on_pair(open, j + 1, s.substr(open + 1, j - open - 1));
    i = j + 1;
  }
}

}  // namespace

std::vector<std::string> brace_contents(std::string_view s) {
  std::vector<std::string> out;
  for_each_brace(s, [&](std::size_t, std::size_t, std::string_view inner) {
    out.push_back(text::strip(inner));
  });
  return out;
}

std::string sub_text(std::string_view s, const Json& params) {
  std::string out;
  std::size_t last = 0;
  for_each_brace(s, [&](std::size_t a, std::size_t b, std::string_view inner) {
    auto r = calc(inner, params);
    if (!r) return;
    out.append(s.substr(last, a - last));
    out += *r;
    last = b;
  });
  out.append(s.substr(last));
  return out;
}

std::string sub_address(const Json& s, const Json& params) {
  const std::string out = text::strip(sub_text(json::py_str(s), params));
  if (out.empty()) return out;
  bool arith_chars = true;
  for (char c : out)
    if (!is_digit(c) && std::string_view(" \t\n\r\f\v.+-*/%()").find(c) == std::string_view::npos)
      arith_chars = false;
  if (!arith_chars) return out;
  bool has_op = false;
  for (std::size_t i = 0; i < out.size() && !has_op; ++i) {
    if (!is_digit(out[i])) continue;
    std::size_t j = i + 1;
    while (j < out.size() && std::string_view(" \t\n\r\f\v").find(out[j]) != std::string_view::npos)
      ++j;
    has_op = j < out.size() && std::string_view("+-*/%").find(out[j]) != std::string_view::npos;
  }
  if (!has_op) return out;
  try {
    NodePtr tree = parse_expr(out);
    return fmt_num(to_json(eval(*tree, Json::object())));
  } catch (const Malformed&) {
    return out;
  } catch (const std::invalid_argument&) {
    return out;
  }
}

Json sub_deep(const Json& obj, const Json& params) {
  if (obj.is_string()) return sub_text(obj.get_ref<const std::string&>(), params);
  if (obj.is_array()) {
    Json out = Json::array();
    for (const Json& el : obj) out.push_back(sub_deep(el, params));
    return out;
  }
  if (obj.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : obj.items()) out[k] = sub_deep(v, params);
    return out;
  }
  return obj;
}

std::string text_or_empty(const Json* v) {
  return v && text::truthy(*v) ? json::py_str(*v) : std::string();
}

}  // namespace ox::tags

// Lexer, recursive-descent compiler, evaluator nodes and the compile cache of
// the tag expression language.
#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <unordered_map>

#include "orvantix/tags/expr.hpp"
#include "orvantix/tags/expr_internal.hpp"
#include "orvantix/base/text.hpp"

namespace ox::tags::expr {

using detail::Deferred;
using detail::FuncSpec;
using detail::Node;
using detail::NodePtr;

namespace {

// --- tokens --------------------------------------------------------------------

enum class Tok : std::uint8_t { Tag, Num, Str, Id, Op };

struct Token {
  Tok kind;
  std::string text;  // path, literal, identifier or operator ("=" stored as "==")
  double num = 0;
  std::int64_t pos;  // code-point offset of the token's first character
};

std::string token_text(const Token& t) { return t.kind == Tok::Num ? number_text(t.num) : t.text; }

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) detail::append_utf8(out, c);
  return out;
}

// Operators by first character, the two-character ones first so that the
// longest wins.
std::string_view match_operator(std::u32string_view s, std::size_t i) {
  static constexpr std::string_view ops[] = {"&&", "||", "==", "!=", ">=", "<=", ">", "<",
                                             "=",  "+",  "-",  "*",  "/",  "%",  "^", "&",
                                             "|",  "!",  "?",  ":",  "(",  ")",  ","};
  for (std::string_view op : ops) {
    if (static_cast<char32_t>(op[0]) != s[i]) continue;
    if (op.size() == 2 && (i + 1 >= s.size() || s[i + 1] != static_cast<char32_t>(op[1]))) continue;
    return op;
  }
  return {};
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<Token> tokenize(std::u32string_view s) {
  std::vector<Token> toks;
  toks.reserve(s.size() / 3 + 4);
  std::size_t i = 0;
  const std::size_t n = s.size();
  const auto at = [&](std::size_t k) -> char32_t { return k < n ? s[k] : 0; };
  while (i < n) {
    const char32_t c = s[i];
    const auto pos = static_cast<std::int64_t>(i);
    if (is_space(c)) {
      ++i;
    } else if (c == '/' && at(i + 1) == '/') {
      const std::size_t nl = s.find(U'\n', i);
      i = nl == std::u32string_view::npos ? n : nl;
    } else if (c == '{') {
      const std::size_t close = s.find(U'}', i + 1);
      if (close == std::u32string_view::npos) throw ExprError("falta fechar }", pos);
      std::u32string_view inner = s.substr(i + 1, close - i - 1);
      while (!inner.empty() && is_space(inner.front())) inner.remove_prefix(1);
      while (!inner.empty() && is_space(inner.back())) inner.remove_suffix(1);
      while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
      toks.push_back({Tok::Tag, encode(inner), 0, pos});
      i = close + 1;
    } else if (is_ascii_digit(c) || c == '.') {
      // Digits (of any script), an optional point followed by digits, an
      // optional exponent; a point not followed by a digit ends the number.
      std::string ascii;
      std::size_t k = i;
      const auto digits = [&]() {
        std::size_t count = 0;
        for (int d; k < n && (d = detail::digit_value(s[k])) >= 0; ++k, ++count) {
          ascii.push_back(static_cast<char>('0' + d));
        }
        return count;
      };
      const std::size_t int_digits = digits();
      if (at(k) == '.' && detail::digit_value(at(k + 1)) >= 0) {
        ascii.push_back('.');
        ++k;
        digits();
      } else if (int_digits == 0) {
        throw ExprError("número inválido", pos);
      }
      if (at(k) == 'e' || at(k) == 'E') {
        std::size_t m = k + 1;
        if (at(m) == '+' || at(m) == '-') ++m;
        if (detail::digit_value(at(m)) >= 0) {
          ascii.push_back('e');
          if (s[k + 1] == '-') ascii.push_back('-');
          k = m;
          digits();
        }
      }
      Token t{Tok::Num, {}, 0, pos};
      t.num = to_number(Value(std::move(ascii)));
      toks.push_back(std::move(t));
      i = k;
    } else if (c == '\'' || c == '"') {
      const std::size_t close = s.find(c, i + 1);
      if (close == std::u32string_view::npos) throw ExprError("falta fechar aspas", pos);
      toks.push_back({Tok::Str, encode(s.substr(i + 1, close - i - 1)), 0, pos});
      i = close + 1;
    } else if (is_ascii_alpha(c) || c == '_') {
      std::size_t k = i + 1;
      while (k < n && (is_ascii_alpha(s[k]) || is_ascii_digit(s[k]) || s[k] == '_')) ++k;
      toks.push_back({Tok::Id, encode(s.substr(i, k - i)), 0, pos});
      i = k;
    } else {
      const std::string_view op = match_operator(s, i);
      if (op.empty()) {
        std::string ch;
        detail::append_utf8(ch, c);
        throw ExprError("caractere inesperado: " + ch, pos);
      }
      toks.push_back({Tok::Op, std::string(op == "=" ? "==" : op), 0, pos});
      i += op.size();
    }
  }
  return toks;
}

std::u32string decode_all(std::string_view src) {
  std::u32string out;
  out.reserve(src.size());
  for (std::size_t i = 0; i < src.size();) {
    char32_t c;
    i += detail::decode(src, i, c);
    out.push_back(c);
  }
  return out;
}

// --- evaluators ----------------------------------------------------------------

class Literal final : public Node {
 public:
  explicit Literal(Value v) : v_(std::move(v)), number_(v_.is_float()) {}
  Value eval(Getter&) const override { return v_; }
  double eval_number(Getter& get) const override {
    return number_ ? v_.as_float() : Node::eval_number(get);
  }
  bool always_number() const noexcept override { return number_; }

 private:
  Value v_;
  bool number_;
};

class TagRef final : public Node {
 public:
  explicit TagRef(std::string path) : path_(std::move(path)) {}
  Value eval(Getter& get) const override { return get.get(path_, false); }

 private:
  std::string path_;
};

// tag(E): the path is E's value, read afresh at each evaluation.
class DynamicRef final : public Node {
 public:
  explicit DynamicRef(NodePtr arg) : arg_(std::move(arg)) {}
  Value eval(Getter& get) const override {
    Value v = arg_->eval(get);
    if (v.is_null() || (v.is_text() && v.as_text().empty())) return Value();
    const std::string path = txt(v);
    if (auto m = screen_only(path)) throw ExprError(std::move(*m));
    return get.get(path, true);
  }

 private:
  NodePtr arg_;
};

// A tag property read handed to a function (the quality and alarm forms).
class ReadCall final : public Node {
 public:
  ReadCall(detail::EagerFn fn, std::string path, bool numeric)
      : fn_(fn), path_(std::move(path)), numeric_(numeric) {}
  Value eval(Getter& get) const override {
    Value v = get.get(path_, false);
    return fn_(std::span<Value>(&v, 1));
  }
  bool always_number() const noexcept override { return numeric_; }

 private:
  detail::EagerFn fn_;
  std::string path_;
  bool numeric_;
};

class EagerCall final : public Node {
 public:
  EagerCall(detail::EagerFn fn, std::vector<NodePtr> args, bool numeric)
      : fn_(fn), args_(std::move(args)), numeric_(numeric) {}
  bool always_number() const noexcept override { return numeric_; }
  Value eval(Getter& get) const override {
    const std::size_t n = args_.size();
    if (n <= kSmall) {
      Value vals[kSmall];
      for (std::size_t i = 0; i < n; ++i) vals[i] = args_[i]->eval(get);
      return fn_(std::span<Value>(vals, n));
    }
    std::vector<Value> vals;
    vals.reserve(n);
    for (const auto& a : args_) vals.push_back(a->eval(get));
    return fn_(vals);
  }

 private:
  static constexpr std::size_t kSmall = 4;
  detail::EagerFn fn_;
  std::vector<NodePtr> args_;
  bool numeric_;
};

class LazyCall final : public Node {
 public:
  LazyCall(detail::LazyFn fn, std::vector<NodePtr> args) : fn_(fn), args_(std::move(args)) {}
  Value eval(Getter& get) const override {
    const std::size_t n = args_.size();
    if (n <= kSmall) {
      Deferred d[kSmall];
      for (std::size_t i = 0; i < n; ++i) d[i] = Deferred(args_[i].get(), &get);
      return fn_(std::span<const Deferred>(d, n));
    }
    std::vector<Deferred> d;
    d.reserve(n);
    for (const auto& a : args_) d.emplace_back(a.get(), &get);
    return fn_(d);
  }

 private:
  static constexpr std::size_t kSmall = 4;
  detail::LazyFn fn_;
  std::vector<NodePtr> args_;
};

class Conditional final : public Node {
 public:
  Conditional(NodePtr c, NodePtr a, NodePtr b)
      : c_(std::move(c)), a_(std::move(a)), b_(std::move(b)) {}
  Value eval(Getter& get) const override {
    return truthy(c_->eval(get)) ? a_->eval(get) : b_->eval(get);
  }

 private:
  NodePtr c_, a_, b_;
};

class NotNode final : public Node {
 public:
  explicit NotNode(NodePtr e) : e_(std::move(e)) {}
  Value eval(Getter& get) const override { return Value(!truthy(e_->eval(get))); }

 private:
  NodePtr e_;
};

class NegNode final : public Node {
 public:
  explicit NegNode(NodePtr e) : e_(std::move(e)) {}
  Value eval(Getter& get) const override { return Value(eval_number(get)); }
  double eval_number(Getter& get) const override { return -e_->eval_number(get); }
  bool always_number() const noexcept override { return true; }

 private:
  NodePtr e_;
};

class PowNode final : public Node {
 public:
  PowNode(NodePtr base, NodePtr exp) : base_(std::move(base)), exp_(std::move(exp)) {}
  Value eval(Getter& get) const override { return Value(eval_number(get)); }
  double eval_number(Getter& get) const override {
    const double b = base_->eval_number(get);
    return pow_op(b, exp_->eval_number(get));
  }
  bool always_number() const noexcept override { return true; }

 private:
  NodePtr base_, exp_;
};

// The operators of the infix levels. Both operands are always evaluated,
// the left one first; "||" and "&&" give one of the operands unchanged.
using BinFn = Value (*)(Value&& a, Value&& b);

Value op_or(Value&& a, Value&& b) { return truthy(a) ? std::move(a) : std::move(b); }
Value op_and(Value&& a, Value&& b) { return truthy(a) ? std::move(b) : std::move(a); }
Value op_bitor(Value&& a, Value&& b) {
  return Value(static_cast<std::int64_t>(to_int32(int32(a)) | to_int32(int32(b))));
}
Value op_bitand(Value&& a, Value&& b) {
  return Value(static_cast<std::int64_t>(to_int32(int32(a)) & to_int32(int32(b))));
}
Value op_eq(Value&& a, Value&& b) { return Value(loose_eq(a, b)); }
Value op_ne(Value&& a, Value&& b) { return Value(!loose_eq(a, b)); }
Value op_gt(Value&& a, Value&& b) { return Value(cmp(CmpOp::Gt, a, b)); }
Value op_lt(Value&& a, Value&& b) { return Value(cmp(CmpOp::Lt, a, b)); }
Value op_ge(Value&& a, Value&& b) { return Value(cmp(CmpOp::Ge, a, b)); }
Value op_le(Value&& a, Value&& b) { return Value(cmp(CmpOp::Le, a, b)); }
Value op_add(Value&& a, Value&& b) {
  if (a.is_text() || b.is_text()) {
    // Texts join, null counting as the empty text.
    if (a.is_text() && b.is_text()) {
      check_text_size(a.as_text().size() + b.as_text().size());
      a.as_text() += b.as_text();
      return std::move(a);
    }
    std::string out;
    append_txt(out, a);
    append_txt(out, b);
    check_text_size(out.size());
    return Value(std::move(out));
  }
  return Value(to_number(a) + to_number(b));
}
Value op_sub(Value&& a, Value&& b) { return Value(to_number(a) - to_number(b)); }
Value op_mul(Value&& a, Value&& b) { return Value(to_number(a) * to_number(b)); }
Value op_div(Value&& a, Value&& b) { return Value(div_op(to_number(a), to_number(b))); }
Value op_mod(Value&& a, Value&& b) { return Value(mod_op(to_number(a), to_number(b))); }

// A left-associative run of one level (a - b + c ...), evaluated in a loop so
// that a long chain never deepens the evaluation.
class Chain final : public Node {
 public:
  struct Step {
    BinFn fn;
    NodePtr right;
  };
  Chain(NodePtr first, std::vector<Step> rest) : first_(std::move(first)), rest_(std::move(rest)) {}
  Value eval(Getter& get) const override {
    Value acc = first_->eval(get);
    for (const Step& s : rest_) acc = s.fn(std::move(acc), s.right->eval(get));
    return acc;
  }

 private:
  NodePtr first_;
  std::vector<Step> rest_;
};

// A run of "+", "-", "*", "/" and "%" whose operands and partial results are
// all numbers (no "+" can meet a text), computed on reals without boxing.
class NumericChain final : public Node {
 public:
  struct Step {
    char op;
    NodePtr right;
  };
  NumericChain(NodePtr first, std::vector<Step> rest)
      : first_(std::move(first)), first_number_(first_->always_number()), rest_(std::move(rest)) {}
  Value eval(Getter& get) const override { return Value(eval_number(get)); }
  double eval_number(Getter& get) const override {
    std::size_t i = 0;
    double acc;
    if (first_number_) {
      acc = first_->eval_number(get);
    } else {
      // The first operand is converted only after the second is evaluated,
      // as the generic operators do.
      const Value v = first_->eval(get);
      const double r = rest_[0].right->eval_number(get);
      acc = apply(rest_[0].op, to_number(v), r);
      i = 1;
    }
    for (; i < rest_.size(); ++i) acc = apply(rest_[i].op, acc, rest_[i].right->eval_number(get));
    return acc;
  }
  bool always_number() const noexcept override { return true; }

 private:
  static double apply(char op, double x, double y) {
    switch (op) {
      case '+': return x + y;
      case '-': return x - y;
      case '*': return x * y;
      case '/': return div_op(x, y);
      default: return mod_op(x, y);
    }
  }
  NodePtr first_;
  bool first_number_;
  std::vector<Step> rest_;
};

// One comparison of two numbers (">", "<", ">=", "<=", "==", "!=").
class NumericCompare final : public Node {
 public:
  NumericCompare(std::string_view op, NodePtr a, NodePtr b)
      : op_(op), a_(std::move(a)), b_(std::move(b)) {}
  Value eval(Getter& get) const override {
    const double x = a_->eval_number(get);
    const double y = b_->eval_number(get);
    if (op_ == ">") return Value(x > y);
    if (op_ == "<") return Value(x < y);
    if (op_ == ">=") return Value(x >= y);
    if (op_ == "<=") return Value(x <= y);
    if (op_ == "==") return Value(x == y);
    return Value(x != y);
  }

 private:
  std::string_view op_;
  NodePtr a_, b_;
};

struct Level {
  std::string_view ops[4];
  BinFn fns[4];
};

// From the loosest binding to the tightest; unary follows the last one.
constexpr Level kLevels[] = {
    {{"||"}, {op_or}},
    {{"&&"}, {op_and}},
    {{"|"}, {op_bitor}},
    {{"&"}, {op_bitand}},
    {{"==", "!="}, {op_eq, op_ne}},
    {{">", "<", ">=", "<="}, {op_gt, op_lt, op_ge, op_le}},
    {{"+", "-"}, {op_add, op_sub}},
    {{"*", "/", "%"}, {op_mul, op_div, op_mod}},
};
constexpr int kLevelCount = static_cast<int>(sizeof kLevels / sizeof kLevels[0]);
constexpr int kEqLevel = 4;
constexpr int kCmpLevel = 5;
constexpr int kAddLevel = 6;
constexpr int kMulLevel = 7;

// --- the parser ------------------------------------------------------------------

constexpr const char* kAlarmFirstArg =
    "alarmPriority: o primeiro argumento é uma tag entre chaves, ex.: "
    "alarmPriority({Bomba101/Falha})";
constexpr const char* kAlarmMode =
    "alarmPriority: o modo é 'active', 'unacked' ou 'acked' (entre aspas)";

std::string_view alarm_mode_prop(std::string_view mode) {
  if (mode.empty() || mode == "active") return "AlarmPriority";
  if (mode == "unacked") return "AlarmUnackedPriority";
  if (mode == "acked") return "AlarmAckedPriority";
  return {};
}

class Parser {
 public:
  Parser(std::vector<Token> toks, std::int64_t text_len)
      : toks_(std::move(toks)), text_len_(text_len), slots_(toks_.size(), -1) {
    // The infix level and slot of each operator token, found once.
    for (std::size_t i = 0; i < toks_.size(); ++i) {
      if (toks_[i].kind != Tok::Op) continue;
      for (int level = 0; level < kLevelCount; ++level) {
        for (int k = 0; k < 4 && !kLevels[level].ops[k].empty(); ++k) {
          if (toks_[i].text == kLevels[level].ops[k]) slots_[i] = level * 4 + k;
        }
      }
    }
  }

  NodePtr parse() {
    if (toks_.empty()) throw ExprError("expressão vazia", 0);
    NodePtr root = ternary();
    if (p_ < toks_.size()) {
      throw ExprError("sobrou: " + token_text(toks_[p_]), toks_[p_].pos);
    }
    return root;
  }

  std::vector<std::string> take_paths() { return std::move(paths_); }
  bool dynamic() const { return dynamic_; }
  std::size_t memory() const { return memory_; }

 private:
  // Counts one level of nesting for as long as it lives.
  class Nest {
   public:
    explicit Nest(Parser& p) : p_(p) {
      if (++p_.depth_ > MAX_NESTING) throw ExprError(NESTING_TOO_DEEP, p_.here());
    }
    ~Nest() { --p_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser& p_;
  };

  template <class T, class... A>
  NodePtr make(A&&... a) {
    memory_ += sizeof(T) + 16;
    return std::make_unique<const T>(std::forward<A>(a)...);
  }

  const Token* peek() const { return p_ < toks_.size() ? &toks_[p_] : nullptr; }
  std::int64_t here() const { return p_ < toks_.size() ? toks_[p_].pos : text_len_; }
  bool is_op(std::string_view v) const {
    return p_ < toks_.size() && toks_[p_].kind == Tok::Op && toks_[p_].text == v;
  }
  void expect(std::string_view v) {
    if (is_op(v)) {
      ++p_;
      return;
    }
    if (const Token* t = peek()) {
      throw ExprError(fmt::format("esperado \"{}\" antes de \"{}\"", v, token_text(*t)), t->pos);
    }
    throw ExprError(fmt::format("falta \"{}\"", v), text_len_);
  }

  void add_path(const std::string& path, std::int64_t pos) {
    if (auto m = screen_only(path)) throw ExprError(std::move(*m), pos);
    if (path.empty()) throw ExprError("tag vazia: {}", pos);
    for (const auto& p : paths_) {
      if (p == path) return;
    }
    memory_ += path.size() + sizeof(std::string);
    paths_.push_back(path);
  }

  NodePtr ternary() {
    Nest nest(*this);
    NodePtr c = binary(0);
    if (!is_op("?")) return c;
    ++p_;
    NodePtr a = ternary();
    expect(":");
    NodePtr b = ternary();
    return make<Conditional>(std::move(c), std::move(a), std::move(b));
  }

  NodePtr binary(int level) {
    if (level == kLevelCount) return unary();
    NodePtr left = binary(level + 1);
    std::vector<Chain::Step> rest;
    std::vector<std::string_view> ops;
    for (;;) {
      if (p_ >= toks_.size() || slots_[p_] < 0 || slots_[p_] / 4 != level) break;
      const Level& lv = kLevels[level];
      const int k = slots_[p_] % 4;
      ++p_;
      ops.push_back(lv.ops[k]);
      rest.push_back({lv.fns[k], binary(level + 1)});
    }
    if (rest.empty()) return left;
    memory_ += rest.capacity() * sizeof(Chain::Step);
    if (level == kAddLevel || level == kMulLevel) {
      // Numeric unless some "+" may meet a text.
      bool numeric = true;
      bool acc_number = left->always_number();
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (ops[i] == "+" && !(acc_number && rest[i].right->always_number())) numeric = false;
        acc_number = true;
      }
      if (numeric) {
        std::vector<NumericChain::Step> steps;
        steps.reserve(rest.size());
        for (std::size_t i = 0; i < rest.size(); ++i) {
          steps.push_back({ops[i][0], std::move(rest[i].right)});
        }
        return make<NumericChain>(std::move(left), std::move(steps));
      }
    }
    if ((level == kEqLevel || level == kCmpLevel) && rest.size() == 1 && left->always_number() &&
        rest[0].right->always_number()) {
      return make<NumericCompare>(ops[0], std::move(left), std::move(rest[0].right));
    }
    return make<Chain>(std::move(left), std::move(rest));
  }

  NodePtr unary() {
    Nest nest(*this);
    if (is_op("!")) {
      ++p_;
      return make<NotNode>(unary());
    }
    if (is_op("-")) {
      ++p_;
      return make<NegNode>(unary());
    }
    return power();
  }

  NodePtr power() {
    NodePtr base = primary();
    if (!is_op("^")) return base;
    ++p_;
    return make<PowNode>(std::move(base), unary());
  }

  NodePtr primary() {
    if (p_ >= toks_.size()) throw ExprError("expressão incompleta", text_len_);
    const Token& t = toks_[p_++];
    switch (t.kind) {
      case Tok::Num:
        return make<Literal>(Value(t.num));
      case Tok::Str:
        memory_ += t.text.size();
        return make<Literal>(Value(t.text));
      case Tok::Tag:
        add_path(t.text, t.pos);
        memory_ += t.text.size();
        return make<TagRef>(t.text);
      case Tok::Id:
        if (t.text == "true") return make<Literal>(Value(true));
        if (t.text == "false") return make<Literal>(Value(false));
        if (t.text == "null") return make<Literal>(Value());
        if (t.text == "tag" && is_op("(")) return dynamic_ref();
        return call(t);
      case Tok::Op:
        break;
    }
    if (t.text == "(") {
      NodePtr e = ternary();
      expect(")");
      return e;
    }
    throw ExprError("inesperado: " + token_text(t), t.pos);
  }

  NodePtr dynamic_ref() {
    ++p_;  // "("
    NodePtr arg = ternary();
    expect(")");
    dynamic_ = true;
    return make<DynamicRef>(std::move(arg));
  }

  NodePtr call(const Token& name) {
    const FuncSpec* f = detail::find_function(name.text);
    if (f == nullptr || (f->eager == nullptr && f->lazy == nullptr)) {
      throw ExprError("função desconhecida: " + name.text, name.pos);
    }
    if (!is_op("(")) throw ExprError("falta \"(\" depois de " + name.text, here());
    ++p_;
    const Token* nt = peek();
    const Token* nn = p_ + 1 < toks_.size() ? &toks_[p_ + 1] : nullptr;
    if (name.text == "alarmPriority") return alarm_form(*f, name);
    if (f->quality && nt != nullptr && nt->kind == Tok::Tag && nn != nullptr &&
        nn->kind == Tok::Op && nn->text == ")") {
      return quality_form(*f);
    }
    std::vector<NodePtr> args;
    if (!is_op(")")) {
      for (;;) {
        args.push_back(ternary());
        if (!is_op(",")) break;
        ++p_;
      }
    }
    expect(")");
    const auto n = static_cast<std::int64_t>(args.size());
    if (n < f->min_args || n > f->max_args) {
      std::string phrase = f->min_args == f->max_args ? fmt::format("{}", f->min_args)
                           : n < f->min_args          ? fmt::format("pelo menos {}", f->min_args)
                                                      : fmt::format("no máximo {}", f->max_args);
      const bool one = phrase == "1" || phrase.ends_with(" 1");
      throw ExprError(fmt::format("{} espera {} argumento{}: {}", name.text, phrase, one ? "" : "s",
                                  f->signature),
                      name.pos);
    }
    if (name.text == "switch" && n % 2 == 1) {
      throw ExprError(fmt::format("switch: a quantidade de casos e de resultados tem que ser "
                                  "igual \u2013 {}",
                                  f->signature),
                      name.pos);
    }
    memory_ += args.capacity() * sizeof(NodePtr);
    if (f->lazy != nullptr) return make<LazyCall>(f->lazy, std::move(args));
    return make<EagerCall>(f->eager, std::move(args), f->numeric);
  }

  // The base of a path whose suffix names a tag property, else the path.
  static std::string base_of(const std::string& path) {
    if (auto sp = split_prop(path); sp && is_tag_prop(sp->second)) return std::move(sp->first);
    return path;
  }

  NodePtr alarm_form(const FuncSpec& f, const Token& name) {
    const Token* nt = peek();
    if (nt == nullptr || nt->kind != Tok::Tag) throw ExprError(kAlarmFirstArg, name.pos);
    if (auto m = screen_only(nt->text)) throw ExprError(std::move(*m), nt->pos);
    ++p_;
    std::string mode;
    if (is_op(",")) {
      ++p_;
      const Token* mt = peek();
      if (mt == nullptr || mt->kind != Tok::Str ||
          alarm_mode_prop(ox::text::lower(trim_view(mt->text))).empty()) {
        throw ExprError(kAlarmMode, mt != nullptr ? mt->pos : name.pos);
      }
      mode = ox::text::lower(trim_view(mt->text));
      ++p_;
    }
    expect(")");
    std::string ap = base_of(nt->text) + "." + std::string(alarm_mode_prop(mode));
    add_path(ap, nt->pos);
    memory_ += ap.size();
    return make<ReadCall>(f.eager, std::move(ap), true);
  }

  NodePtr quality_form(const FuncSpec& f) {
    const Token& nt = toks_[p_];
    p_ += 2;
    if (auto m = screen_only(nt.text)) throw ExprError(std::move(*m), nt.pos);
    std::string qp = base_of(nt.text) + ".Quality";
    add_path(qp, nt.pos);
    memory_ += qp.size();
    return make<ReadCall>(f.eager, std::move(qp), false);
  }

  std::vector<Token> toks_;
  std::int64_t text_len_;
  std::vector<int> slots_;
  std::size_t p_ = 0;
  int depth_ = 0;
  bool dynamic_ = false;
  std::vector<std::string> paths_;
  std::size_t memory_ = 0;
};

// --- the cache ------------------------------------------------------------------

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Shared by every caller of compile_expr, whatever thread it runs on.
struct Cache {
  std::mutex mutex;
  std::size_t max_entries = COMPILED_MAX;
  std::size_t max_bytes = COMPILED_MAX_BYTES;
  std::unordered_map<std::string, CompiledPtr, TextHash, std::equal_to<>> map;
  CacheStats stats;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

// --- Compiled -------------------------------------------------------------------

Compiled::Compiled(std::unique_ptr<const Node> fn, std::vector<std::string> paths, bool dynamic,
                   std::string text, std::size_t memory_bytes)
    : fn_(std::move(fn)),
      paths_(std::move(paths)),
      dynamic_(dynamic),
      text_(std::move(text)),
      memory_bytes_(memory_bytes) {}

Compiled::~Compiled() = default;

Value Compiled::run(Getter& get) const { return fn_->eval(get); }

CompiledPtr compile_uncached(std::string_view src) {
  const std::u32string cps = decode_all(src);
  Parser parser(tokenize(cps), static_cast<std::int64_t>(cps.size()));
  NodePtr root = parser.parse();
  std::string text(src);
  const std::size_t memory = sizeof(Compiled) + text.size() + parser.memory();
  return std::make_shared<const Compiled>(std::move(root), parser.take_paths(), parser.dynamic(),
                                          std::move(text), memory);
}

CompiledPtr compile_expr(std::string_view src) {
  Cache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.map.find(src); it != c.map.end()) return it->second;
  }
  // Compiled outside the lock; a failure propagates and stores nothing.
  CompiledPtr compiled = compile_uncached(src);
  const std::size_t weight = compiled->memory_bytes();
  std::lock_guard lock(c.mutex);
  if (auto it = c.map.find(src); it != c.map.end()) return it->second;
  if (weight > c.max_bytes) {
    ++c.stats.not_stored;
    return compiled;
  }
  if (c.map.size() >= c.max_entries || c.stats.bytes + weight > c.max_bytes) {
    // Dropping everything at once keeps lookups free of bookkeeping; holders
    // of the dropped objects keep them alive.
    ++c.stats.clears;
    c.stats.dropped += c.map.size();
    c.map.clear();
    c.stats.bytes = 0;
  }
  c.map.emplace(compiled->text(), compiled);
  c.stats.bytes += weight;
  return compiled;
}

CacheStats cache_stats() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  CacheStats s = c.stats;
  s.entries = c.map.size();
  return s;
}

void clear_cache() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.map.clear();
  c.stats.bytes = 0;
}

std::pair<std::size_t, std::size_t> set_cache_limits(std::size_t max_entries,
                                                     std::size_t max_bytes) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  const auto old = std::make_pair(c.max_entries, c.max_bytes);
  c.max_entries = max_entries;
  c.max_bytes = max_bytes;
  return old;
}

// --- paths and properties ------------------------------------------------------

bool is_tag_prop(std::string_view name) noexcept {
  for (std::string_view p : TAG_PROPS) {
    if (p == name) return true;
  }
  return false;
}

std::optional<int> alarm_prop_index(std::string_view name) noexcept {
  if (name == "AlarmPriority") return 0;
  if (name == "AlarmUnackedPriority") return 1;
  if (name == "AlarmAckedPriority") return 2;
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> split_prop(std::string_view path) {
  std::string_view s = path;
  // The end of the text may also stand before one final line feed; no other
  // line feed can be part of a match.
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (s.find('\n') != std::string_view::npos) return std::nullopt;
  const std::size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= s.size()) return std::nullopt;
  const std::string_view name = s.substr(dot + 1);
  const char first = name[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < name.size();) {
    char32_t c;
    i += detail::decode(name, i, c);
    if (!detail::is_word(c)) return std::nullopt;
  }
  const std::string_view base = s.substr(0, dot);
  std::size_t start = base.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(base[start]) & 0xC0) == 0x80 &&
         base.size() - start < 4) {
    --start;
  }
  char32_t last;
  if (detail::decode(base, start, last) != base.size() - start) last = 0xFFFD;
  if (last == '/' || is_space(last)) return std::nullopt;
  return std::make_pair(std::string(base), std::string(name));
}

namespace {

// X of screen.X and template.X: one or more characters, none a dot or space.
bool screen_item(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    i += detail::decode(s, i, c);
    if (c == '.' || is_space(c)) return false;
  }
  return true;
}

bool identifier(std::string_view s) {
  if (s.empty()) return false;
  const char first = s[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) {
    return false;
  }
  for (std::size_t i = 1; i < s.size();) {
    char32_t c;
    i += detail::decode(s, i, c);
    if (!detail::is_word(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> screen_only(std::string_view path) {
  const std::string_view p = trim_view(path);
  bool screen = false;
  if (p.starts_with("screen.")) {
    screen = screen_item(p.substr(7));
  } else if (p.starts_with("template.")) {
    screen = screen_item(p.substr(9));
  } else if (p.starts_with("comp.")) {
    const std::string_view rest = p.substr(5);
    const std::size_t dot = rest.find('.');
    screen = dot != std::string_view::npos && identifier(rest.substr(0, dot)) &&
             screen_item(rest.substr(dot + 1));
  }
  if (screen) {
    return fmt::format("{{{}}} só existe nas telas (o Server não tem Screen nem componentes)", p);
  }
  if (p.starts_with("[")) {
    const std::size_t close = p.find(']');
    if (close != std::string_view::npos) {
      const std::string_view word = p.substr(1, close - 1);
      if (detail::iequals_word(word, "session") || detail::iequals_word(word, "client")) {
        return fmt::format(
            "{{{}}}: Session Tags só existem nas telas (cada navegador tem o seu valor)", p);
      }
    }
  }
  return std::nullopt;
}

}  // namespace ox::tags::expr

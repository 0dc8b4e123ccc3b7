/*
 * Turns JSON text into a Value tree and reads typed data out of it. parse_strict runs nlohmann's
 * event parser over a counting iterator; Builder receives the events, assembles the tree on a
 * stack and uses the shared byte count to stamp values with a position. The read_value overloads
 * then convert single values, and Fields matches an object's keys or an array's items to declared
 * names. Fields holds pointers into the tree, so the Value must outlive it. to_plain and
 * from_plain convert between the tree and nlohmann::json.
 */
#include "util/json_strict.hpp"

#include <charconv>
#include <iterator>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

namespace lv::json {
namespace {

// Line and column (1-based) of byte offset `pos` in `text`.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t pos) {
  // An offset past the end counts as the end, which keeps the loop inside the text.
  if (pos > text.size()) pos = text.size();
  std::size_t line = 1, col = 1;
  // Counts the bytes before pos, so a line feed at pos itself still belongs to the line it ends.
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

// An input iterator over the text that lets the builder see how far the parser has read.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // The parser works on copies of the iterator, so the count lives outside them and is shared. It
  // is null in the end iterator, which does not advance.
  std::size_t* consumed = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    if (consumed != nullptr) ++*consumed;
    return *this;
  }
  // The old copy shares the counter but is not advanced, so one step still counts one byte.
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// Counts open arrays and objects: the 128th still opens, the 129th is refused.
constexpr std::size_t kMaxDepth = 128;

// Builds a Value from the parser's events, keeping repeated keys and number kinds.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Both the text and the counter are borrowed and must outlive the builder.
  Builder(std::string_view text, const std::size_t* consumed) : text_(text), consumed_(consumed) {}

  bool null() override { return put(Value{nullptr}); }
  bool boolean(bool v) override { return put(Value{v}); }
  // The parser sends numbers written with a minus sign here. `-0` arrives as 0 and is stored as
  // unsigned, which keeps the rule that the int64 alternative is below zero.
  bool number_integer(number_integer_t v) override {
    if (v < 0) return put(Value{static_cast<std::int64_t>(v)});
    return put(Value{static_cast<std::uint64_t>(v)});
  }
  bool number_unsigned(number_unsigned_t v) override { return put(Value{static_cast<std::uint64_t>(v)}); }
  // Integers too large for 64 bits also arrive here, such as 18446744073709551616; the original
  // text is kept so that messages can quote it.
  bool number_float(number_float_t v, const string_t& s) override { return put(Value{Float{v, s}}); }
  bool string(string_t& v) override { return put(Value{std::move(v)}); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value{Object{}}); }
  // The key waits here until its value is complete. In `{"a":{"b":1}}` both keys are waiting when
  // 1 arrives; 1 takes `b`, and the closed inner object then takes `a`.
  bool key(string_t& k) override {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value{Array{}}); }
  bool end_array() override { return close(); }
  // Only records the failure; result() turns it into an Error once the parser has stopped.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_position_ = position;
    error_text_ = ex.what();
    return false;
  }

  // Call it once, after parsing, since it moves the tree out. A recorded error wins over a
  // finished root: for `{} x` the root is complete, yet the text is refused.
  std::expected<Value, Error> result() {
    if (error_position_) {
      // nlohmann counts the offending character; point at it (1-based position -> offset).
      const std::size_t offset = *error_position_ > 0 ? *error_position_ - 1 : 0;
      auto [line, col] = line_column(text_, offset);
      if (depth_exceeded_) return std::unexpected(Error{"recursion limit exceeded", line, col});
      // A finished root with nothing open means the parser failed on what follows the value, so
      // its own syntax message would mislead.
      if (root_ && stack_.empty()) return std::unexpected(Error{"trailing characters", line, col});
      return std::unexpected(Error{clean_message(error_text_), line, col});
    }
    if (!root_) return std::unexpected(Error{"EOF while parsing a value", 1, 1});
    return std::move(*root_);
  }

 private:
  static std::string clean_message(const std::string& what) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." ->
    // "syntax error ..."
    const auto colon = what.find(": ");
    return colon == std::string::npos ? what : what.substr(colon + 2);
  }

  // The parser only moves forward, so the line and column are advanced from the last stamp
  // instead of counted from the start every time.
  void stamp(Value& v) {
    const std::size_t to = std::min(consumed_ != nullptr ? *consumed_ : 0, text_.size());
    for (; stamped_ < to; ++stamped_) {
      if (text_[stamped_] == '\n') {
        ++line_;
        column_ = 1;
      } else {
        ++column_;
      }
    }
    v.line = line_;
    v.column = column_;
  }

  // Takes a complete value: it becomes the root when no container is open, otherwise a member of
  // the innermost one.
  bool put(Value v) {
    stamp(v);
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (auto* obj = std::get_if<Object>(&top.data)) {
      // The parser reports a key before its value, so the last waiting key belongs to this member.
      obj->emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    } else {
      std::get<Array>(top.data).push_back(std::move(v));
    }
    return true;
  }

  // Values nest at most kMaxDepth deep: deeper input is refused before it can exhaust the
  // stack of whoever walks or destroys the value.
  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      depth_exceeded_ = true;
      // Returning false stops the parser without a parse_error call, so the position is set here.
      // It is 1-based like the parser's, because result() takes 1 off again.
      error_position_ = (consumed_ != nullptr ? *consumed_ : 0) + 1;
      return false;
    }
    stack_.push_back(std::move(v));
    return true;
  }

  bool close() {
    // Popped before put(), which must find the parent on top of the stack, or an empty stack when
    // this is the root.
    Value done = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(done));
  }

  std::string_view text_;
  const std::size_t* consumed_;
  // The open containers, outermost first. They are joined to their parents on closing, so no
  // pointers between them are needed while the vector grows.
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::optional<Value> root_;
  std::optional<std::size_t> error_position_;
  std::string error_text_;
  std::size_t stamped_ = 0, line_ = 1, column_ = 1;
  bool depth_exceeded_ = false;
};

// Keeps messages short: a string of 65 bytes shows its first 64 and then `...`. Nothing is
// escaped.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  out.append(s.substr(0, 64));
  if (s.size() > 64) out += "...";
  out += '"';
  return out;
}

}  // namespace

std::string Error::to_string() const {
  // Values made by from_plain have no position, so their errors show the message alone.
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Walks the whole object, since a later member with the same key replaces the earlier match. The
// pointer leads into this Value and is good only as long as its members stay in place.
const Value* Value::find_last(std::string_view key) const {
  const Object* obj = object();
  if (obj == nullptr) return nullptr;
  const Value* found = nullptr;
  for (const auto& [k, v] : *obj)
    if (k == key) found = &v;
  return found;
}

std::string Value::describe() const {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return std::string("boolean `") + (b ? "true" : "false") + "`"; }
    std::string operator()(std::uint64_t u) const { return "integer `" + std::to_string(u) + "`"; }
    std::string operator()(std::int64_t i) const { return "integer `" + std::to_string(i) + "`"; }
    std::string operator()(const Float& f) const { return "floating point `" + f.text + "`"; }
    std::string operator()(const std::string& s) const { return "string " + quote_text(s); }
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Object&) const { return "map"; }
  };
  return std::visit(Visitor{}, data);
}

// The parser's own result is not needed, because the builder has recorded any failure. The tree
// owns its strings, so the text may be dropped afterwards.
std::expected<Value, Error> parse_strict(std::string_view text) {
  std::size_t consumed = 0;
  Builder builder(text, &consumed);
  CountingIterator first{text.data(), &consumed};
  CountingIterator last{text.data() + text.size(), nullptr};
  // The parser itself refuses anything but white space (space, tab, LF, CR) after the value.
  nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  return builder.result();
}

nlohmann::json to_plain(const Value& v) {
  struct Visitor {
    nlohmann::json operator()(std::nullptr_t) const { return nullptr; }
    nlohmann::json operator()(bool b) const { return b; }
    nlohmann::json operator()(std::uint64_t u) const { return u; }
    nlohmann::json operator()(std::int64_t i) const { return i; }
    // The written form is lost here: `1e2` becomes the double 100.
    nlohmann::json operator()(const Float& f) const { return f.value; }
    nlohmann::json operator()(const std::string& s) const { return s; }
    nlohmann::json operator()(const Array& a) const {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : a) out.push_back(to_plain(item));
      return out;
    }
    nlohmann::json operator()(const Object& o) const {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, item] : o) out[k] = to_plain(item);  // a repeated key keeps its last value
      return out;
    }
  };
  return std::visit(Visitor{}, v.data);
}

Value from_plain(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value{nullptr};
    case nlohmann::json::value_t::boolean:
      return Value{j.get<bool>()};
    case nlohmann::json::value_t::number_unsigned:
      return Value{j.get<std::uint64_t>()};
    case nlohmann::json::value_t::number_integer: {
      const auto i = j.get<std::int64_t>();
      // nlohmann may hold a non-negative number as signed, for example one built from an int. It
      // is moved to the unsigned alternative, as parse_strict would store it.
      if (i < 0) return Value{i};
      return Value{static_cast<std::uint64_t>(i)};
    }
    case nlohmann::json::value_t::number_float:
      return Value{Float{j.get<double>(), j.dump()}};
    case nlohmann::json::value_t::string:
      return Value{j.get<std::string>()};
    case nlohmann::json::value_t::array: {
      Array a;
      for (const auto& item : j) a.push_back(from_plain(item));
      return Value{std::move(a)};
    }
    case nlohmann::json::value_t::object: {
      Object o;
      for (const auto& [k, item] : j.items()) o.emplace_back(k, from_plain(item));
      return Value{std::move(o)};
    }
    // Kinds with no JSON text form, such as binary, become null.
    default:
      return Value{nullptr};
  }
}

Error error_at(const Value& v, std::string message) { return Error{std::move(message), v.line, v.column}; }

std::optional<Error> read_value(const Value& v, std::uint64_t& out) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
    out = *u;
    return std::nullopt;
  }
  // A negative integer has the right type but the wrong range, hence `invalid value`. `1.0` is a
  // Float and gets `invalid type`, even though it is whole.
  if (std::holds_alternative<std::int64_t>(v.data))
    return error_at(v, "invalid value: " + v.describe() + ", expected u64");
  return error_at(v, "invalid type: " + v.describe() + ", expected u64");
}

std::optional<Error> read_value(const Value& v, std::int64_t& out) {
  if (const auto* i = std::get_if<std::int64_t>(&v.data)) {
    out = *i;
    return std::nullopt;
  }
  // Non-negative integers are stored unsigned, so they are range-checked here: 9223372036854775807
  // fits, one more does not.
  if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return error_at(v, "invalid value: " + v.describe() + ", expected i64");
    out = static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  return error_at(v, "invalid type: " + v.describe() + ", expected i64");
}

std::optional<Error> read_value(const Value& v, bool& out) {
  if (const auto* b = std::get_if<bool>(&v.data)) {
    out = *b;
    return std::nullopt;
  }
  return error_at(v, "invalid type: " + v.describe() + ", expected a boolean");
}

std::optional<Error> read_value(const Value& v, std::string& out) {
  if (const auto* s = std::get_if<std::string>(&v.data)) {
    out = *s;
    return std::nullopt;
  }
  return error_at(v, "invalid type: " + v.describe() + ", expected a string");
}

namespace {
// Reads each member, including those a later duplicate replaces: `{"a":"x","a":3}` fails for
// integers although the last value is good. On an error, out holds the members read so far.
template <class T>
std::optional<Error> read_map(const Value& v, std::map<std::string, T>& out) {
  const Object* obj = v.object();
  if (obj == nullptr) return error_at(v, "invalid type: " + v.describe() + ", expected a map");
  out.clear();
  for (const auto& [k, item] : *obj) {
    T value{};
    if (auto e = read_value(item, value)) return e;
    out.insert_or_assign(k, std::move(value));
  }
  return std::nullopt;
}
}  // namespace

std::optional<Error> read_value(const Value& v, std::map<std::string, std::uint64_t>& out) {
  return read_map(v, out);
}

std::optional<Error> read_value(const Value& v, std::map<std::string, std::vector<std::string>>& out) {
  return read_map(v, out);
}

// Fills one slot per declared name and leaves it null when the key is absent. A failure here is
// kept in error_, which makes req() and opt() return at once and reaches the caller through
// finish().
Fields::Fields(const Value& v, std::initializer_list<std::string_view> names, bool allow_array)
    : record_(&v), names_(names), slots_(names.size(), nullptr) {
  if (const Object* obj = v.object()) {
    for (const auto& [k, item] : *obj) {
      for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] != k) continue;
        // A filled slot means the key came before. Undeclared keys match no name, so they may
        // repeat.
        if (slots_[i] != nullptr) {
          error_ = error_at(item, "duplicate field `" + k + "`");
          return;
        }
        slots_[i] = &item;
      }
    }
    return;
  }
  if (const Array* arr = v.array(); arr != nullptr && allow_array) {
    // Items are matched by place alone, so an absent optional field must be written as null: three
    // names accept `[7,null,-1]` but not `[7,null]`.
    if (arr->size() != names_.size()) {
      error_ = error_at(v, "invalid length " + std::to_string(arr->size()) + ", expected " +
                               std::to_string(names_.size()) + " values");
      return;
    }
    for (std::size_t i = 0; i < names_.size(); ++i) slots_[i] = &(*arr)[i];
    return;
  }
  error_ = error_at(v, "invalid type: " + v.describe() + ", expected a record");
}

// Null has two meanings: a declared field that is absent, or a name that was not declared. The
// second also sets error_, which is why callers test error_ before the pointer.
const Value* Fields::lookup(std::string_view name) {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return slots_[i];
  error_ = error_at(*record_, "internal: field `" + std::string(name) + "` is not declared");
  return nullptr;
}

}  // namespace lv::json

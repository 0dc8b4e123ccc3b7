#pragma once
// Strict JSON reading for declared records.
//
// `parse_strict` reads a whole text into a `Value` that keeps what record reading needs and a
// plain JSON library drops: every key of an object in order, repeated keys included, and how a
// number was written (non-negative integer, negative integer, or anything with a fraction or an
// exponent). Only space, tab, line feed and carriage return may follow the top-level value.
//
// Records are read with `Fields` and the `read_value` overloads:
//
//   std::optional<json::Error> read_value(const json::Value& v, Counts& out) {
//     json::Fields f(v, {"total", "toSend"});      // object, or an array of exactly these values
//     f.req("total", out.total);
//     f.req("toSend", out.to_send);
//     return f.finish();
//   }
//
// A declared key given twice, a missing required key, or a value of the wrong type is an error;
// keys that are not declared are skipped whatever their value. Errors name the line and column.
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lv::json {

struct Error {
  std::string message;     // e.g. "missing field `total`"
  std::size_t line = 0;    // 1-based; 0 when not known
  std::size_t column = 0;  // 1-based, in bytes
  // "missing field `total` at line 1 column 12"
  std::string to_string() const;
};

struct Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;  // in document order, repeated keys kept

struct Float {
  double value = 0;
  std::string text;  // as written, e.g. "1.0" or "1e2"
};

struct Value {
  // std::uint64_t: a non-negative integer; std::int64_t: a negative integer (always < 0);
  // Float: a number with a fraction or an exponent, or an integer beyond 64 bits.
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, Float, std::string, Array, Object> data;
  std::size_t line = 0;  // where the value ends, for error messages
  std::size_t column = 0;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  const Object* object() const { return std::get_if<Object>(&data); }
  const Array* array() const { return std::get_if<Array>(&data); }
  const std::string* string() const { return std::get_if<std::string>(&data); }
  // The value of the last member named `key`, or nullptr (for objects only).
  const Value* find_last(std::string_view key) const;
  // A short description for "invalid type" messages: "string \"x\"", "integer `-1`", "map", ...
  std::string describe() const;
};

// A text that compact JSON writes byte for byte between its quotes, and that reads back as
// exactly these bytes: printable ASCII other than the quote and the backslash.
constexpr bool is_plain_text(std::string_view s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  return true;
}

// Reads the whole text as one JSON value.
std::expected<Value, Error> parse_strict(std::string_view text);

// The same value as a plain nlohmann::json (a repeated key keeps its last value).
nlohmann::json to_plain(const Value& v);
// A plain nlohmann::json as a Value (numbers keep their integer or float kind).
Value from_plain(const nlohmann::json& j);

Error error_at(const Value& v, std::string message);

// Readers of the primitive types. Each returns an error, or nothing on success.
std::optional<Error> read_value(const Value& v, std::uint64_t& out);  // integer >= 0
std::optional<Error> read_value(const Value& v, std::int64_t& out);   // integer in i64
std::optional<Error> read_value(const Value& v, bool& out);
std::optional<Error> read_value(const Value& v, std::string& out);  // a string; null is not text
// A JSON object read as a map; a key given twice keeps its last value.
std::optional<Error> read_value(const Value& v, std::map<std::string, std::uint64_t>& out);
std::optional<Error> read_value(const Value& v, std::map<std::string, std::vector<std::string>>& out);

template <class T>
std::optional<Error> read_value(const Value& v, std::vector<T>& out) {
  const Array* a = v.array();
  if (a == nullptr) return error_at(v, "invalid type: " + v.describe() + ", expected a sequence");
  out.clear();
  out.reserve(a->size());
  for (const Value& item : *a) {
    T element{};
    if (auto e = read_value(item, element)) return e;
    out.push_back(std::move(element));
  }
  return std::nullopt;
}

// Missing or null: absent.
template <class T>
std::optional<Error> read_value(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T inner{};
  if (auto e = read_value(v, inner)) return e;
  out = std::move(inner);
  return std::nullopt;
}

// The fields of one record, looked up once. The first error is kept; `finish` returns it.
class Fields {
 public:
  // `names` are the declared keys in the record's field order. With `allow_array`, the record
  // may also be a JSON array holding exactly one value per declared field, in that order.
  Fields(const Value& v, std::initializer_list<std::string_view> names, bool allow_array = true);

  // A required field.
  template <class T>
  void req(std::string_view name, T& out) {
    if (error_) return;
    const Value* v = lookup(name);
    if (error_) return;
    if (v == nullptr) {
      error_ = error_at(*record_, "missing field `" + std::string(name) + "`");
      return;
    }
    error_ = read_value(*v, out);
  }

  // An optional field: missing or null gives nullopt.
  template <class T>
  void opt(std::string_view name, std::optional<T>& out) {
    if (error_) return;
    const Value* v = lookup(name);
    if (error_) return;
    if (v == nullptr) {
      out.reset();
      return;
    }
    error_ = read_value(*v, out);
  }

  std::optional<Error> finish() { return std::move(error_); }

 private:
  const Value* lookup(std::string_view name);

  const Value* record_;
  std::vector<std::string_view> names_;
  std::vector<const Value*> slots_;  // one per declared name
  std::optional<Error> error_;
};

// Parses `text` and reads it as T. A record type may offer `read_plain(text, const T*)`, found
// by argument lookup: a quick reader of the form its sender writes, which returns nothing for
// any other text (the full reader then decides) and otherwise exactly what the full reader
// would return.
template <class T>
std::expected<T, Error> read_record(std::string_view text) {
  if constexpr (requires(const T* tag) {
                  { read_plain(text, tag) } -> std::same_as<std::optional<T>>;
                }) {
    if (auto quick = read_plain(text, static_cast<const T*>(nullptr))) return std::move(*quick);
  }
  auto v = parse_strict(text);
  if (!v) return std::unexpected(std::move(v.error()));
  T out{};
  if (auto e = read_value(*v, out)) return std::unexpected(std::move(*e));
  return out;
}

}  // namespace lv::json

#pragma once
// The logging facade that every part of the program calls: a level, a short message and named
// fields. The program installs the one destination (its daily log file); until then, and in
// tests that install none, events are dropped. Events below INFO are dropped before anything is
// formatted.
#include <concepts>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace lv::log {

enum class Level { trace, debug, info, warn, error };

// How a field value is written: as the text itself, or quoted with quotes and control
// characters escaped.
enum class Form { display, debug };

struct Field {
  std::string name;
  std::string value;
  Form form = Form::display;
};

Field field(std::string_view name, std::string_view value);
Field debug_field(std::string_view name, std::string_view value);
template <std::integral T>
Field field(std::string_view name, T value) {
  if constexpr (std::same_as<T, bool>)
    return Field{std::string(name), value ? "true" : "false"};
  else
    return Field{std::string(name), std::to_string(value)};
}

// An address without its query and fragment: pre-signed addresses carry their credentials in
// the query, which never goes to the log.
std::string without_query(std::string_view url);

// The destination of every event at INFO and above. Called on the logging thread; must not block.
using Sink = void (*)(Level level, std::string_view message, std::span<const Field> fields);
// Installs the destination (nullptr removes it).
void set_sink(Sink sink);

void emit(Level level, std::string_view message, std::initializer_list<Field> fields = {});

inline void info(std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::info, m, f); }
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::warn, m, f); }
inline void error(std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::error, m, f); }

}  // namespace lv::log

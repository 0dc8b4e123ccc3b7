/*
 * Builds log fields and passes events to one sink held in an atomic pointer.
 */
#include "util/log.hpp"

#include <algorithm>
#include <atomic>

namespace lv::log {

namespace {
std::atomic<Sink> g_sink{nullptr};
}  // namespace

Field field(std::string_view name, std::string_view value) {
  return Field{std::string(name), std::string(value), Form::display};
}
Field debug_field(std::string_view name, std::string_view value) {
  return Field{std::string(name), std::string(value), Form::debug};
}

std::string without_query(std::string_view url) {
  // npos is the largest value, so min picks whichever mark comes first, or keeps the whole text
  // when there is none: "a?b#c" gives min(1, 3) = 1, so "a".
  return std::string(url.substr(0, std::min(url.find('?'), url.find('#'))));
}

void set_sink(Sink sink) { g_sink.store(sink); }

void emit(Level level, std::string_view message, std::initializer_list<Field> fields) {
  if (level < Level::info) return;
  // Loaded once, so the pointer tested is the pointer called even if set_sink runs in between.
  if (const Sink sink = g_sink.load())
    sink(level, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace lv::log

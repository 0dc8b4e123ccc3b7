#pragma once
// Collects what the program logs while it lives (one at a time per process).
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace lv::test {

// A log event as one line: "message key=value key=value".
std::string log_line(std::string_view message, std::span<const log::Field> fields);

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every event so far as "message key=value key=value".
  std::vector<std::string> lines() const;
  // The lines whose message is exactly `message`.
  std::vector<std::string> lines_of(std::string_view message) const;
  // All lines as one text, for searching.
  std::string text() const;
};

}  // namespace lv::test

#pragma once
// The argument records of the commands and the one reader they all share.
//
// A command with a record reads it first thing (see command.hpp's `take_args`): the value under
// the payload's key "args" is read as an object (by key; undeclared keys ignored) or as an array
// (by position, trailing fields with a default may be left out). Any failure is the text
// "invalid args `args` for command `<name>`: <reason>", answered as a plain JSON string.
//
// A field that names a file on this computer is read as a path: one that holds a NUL byte is
// refused, and answered with the `invalid` user error instead (the system would read the path
// only up to that byte, so it would name another file than the one sent).
//
// Another family adds its record by declaring the struct here and a `read_args_record` overload
// in args.cpp built with RecordReader.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/ipc.hpp"

namespace lv::bridge {

struct TokenArgs {
  std::string token;
  std::string api_base;
};
struct OpenInBrowserArgs {
  std::string path;
};
struct PathArgs {
  std::string path;
};
struct ScanArgs {
  std::string scan_id;
};
struct JobArgs {
  std::string job_id;
};
struct FormatArgs {
  std::string drive_id;
  std::string profile_id;
  std::optional<std::string> label;
  std::string serial;
  std::uint64_t size_bytes = 0;
};
struct LoadArgs {
  std::string drive_id;
  std::string profile_id;
  shell::Json selection;
  bool split = false;
  std::optional<std::vector<std::string>> formats;
  bool extras = false;
};
struct CleanArgs {
  std::string drive_id;
  bool remove_non_designs = false;
};
struct DriveArgs {
  std::string drive_id;
};

// Why a call's arguments were refused: the reason (or, from `read_command_args`, the whole text
// to answer with), and whether it is a path argument holding a NUL byte.
struct ArgsError {
  std::string text;
  bool nul_in_path = false;
};

// Reads one record from the value under "args"; the error holds the reader's reason
// ("missing field `jobId`", "invalid length 7, expected struct LoadArgs with 6 elements", ...).
std::expected<TokenArgs, ArgsError> read_args_record(const shell::Json& args, TokenArgs*);
std::expected<OpenInBrowserArgs, ArgsError> read_args_record(const shell::Json& args, OpenInBrowserArgs*);
std::expected<PathArgs, ArgsError> read_args_record(const shell::Json& args, PathArgs*);
std::expected<ScanArgs, ArgsError> read_args_record(const shell::Json& args, ScanArgs*);
std::expected<JobArgs, ArgsError> read_args_record(const shell::Json& args, JobArgs*);
std::expected<FormatArgs, ArgsError> read_args_record(const shell::Json& args, FormatArgs*);
std::expected<LoadArgs, ArgsError> read_args_record(const shell::Json& args, LoadArgs*);
std::expected<CleanArgs, ArgsError> read_args_record(const shell::Json& args, CleanArgs*);
std::expected<DriveArgs, ArgsError> read_args_record(const shell::Json& args, DriveArgs*);

// The whole reading of a call's payload for `command`: the "args" key, then the record. The
// error's text is the complete text to answer with.
template <class T>
std::expected<T, ArgsError> read_command_args(std::string_view command, const shell::Json& payload) {
  auto fail = [&](const std::string& reason, bool nul_in_path = false) {
    return std::unexpected(
        ArgsError{"invalid args `args` for command `" + std::string(command) + "`: " + reason, nul_in_path});
  };
  if (!payload.is_object() || !payload.contains("args"))
    return fail("command " + std::string(command) + " missing required key args");
  auto r = read_args_record(payload["args"], static_cast<T*>(nullptr));
  if (!r) return fail(r.error().text, r.error().nul_in_path);
  return std::move(*r);
}

}  // namespace lv::bridge

/*
 * Turns the JSON value sent with a command into a typed argument record, or into the reason it was
 * refused. Each read_args_record overload builds one RecordReader over the value, pulls the fields
 * through it and ends with finish. The reader settles the outer shape once, in its constructor;
 * after that, fields are looked up by key or by position without the overload knowing which. An
 * error stays inside the reader, so a run of reads needs no checks in between.
 */
#include "bridge/args.hpp"

#include <initializer_list>
#include <optional>

#include <nlohmann/json.hpp>

#include "util/json_strict.hpp"

namespace lv::bridge {

namespace {

// Reads the fields of one record, in declaration order, from an object or an array. The first
// failure is kept.
class RecordReader {
 public:
  // `record` names the record ("TokenArgs"); `fields` are its JSON keys in order; the first
  // `required_in_array` of them must be present in the array form.
  RecordReader(const shell::Json& args, std::string_view record,
               std::initializer_list<std::string_view> fields, std::size_t required_in_array)
      : source_(&args), fields_(fields) {
    // from_plain is given a plain nlohmann::json, so the value is written out and parsed again.
    // The typed reads use this copy, while source_ stays on the caller's value for `any`.
    value_ = json::from_plain(nlohmann::json::parse(args.dump()));
    if (value_.object() != nullptr) return;
    if (const auto* a = value_.array()) {
      // The bounds are the required count and the full field count: LoadArgs passes with 3 to 6
      // elements. The message names the full count either way, so two elements read as "invalid
      // length 2, expected struct LoadArgs with 6 elements".
      if (a->size() < required_in_array || a->size() > fields_.size()) {
        error_ = "invalid length " + std::to_string(a->size()) + ", expected struct " + std::string(record) +
                 " with " + std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements");
      }
      return;
    }
    // Neither an object nor an array: error_ must be set here, as it stops the field methods
    // before find dereferences a null array().
    error_ = "invalid type: " + value_.describe() + ", expected struct " + std::string(record);
  }

  // A required field.
  template <class T>
  void req(std::string_view name, T& out) {
    if (error_) return;
    const json::Value* v = find(name);
    if (v == nullptr) {
      error_ = "missing field `" + std::string(name) + "`";
      return;
    }
    take(*v, out);
  }

  // An optional field: absent or null reads as nothing.
  template <class T>
  void opt(std::string_view name, std::optional<T>& out) {
    if (error_) return;
    const json::Value* v = find(name);
    if (v == nullptr) return;
    take(*v, out);
  }

  // A field with a default: absent keeps the default; null is a wrong type.
  template <class T>
  void def(std::string_view name, T& out) {
    if (error_) return;
    const json::Value* v = find(name);
    // Leaves `out` untouched, so the default is the one the record's member initialiser gave it,
    // such as false for LoadArgs::split.
    if (v == nullptr) return;
    take(*v, out);
  }

  // A required text that names a file on this computer; one holding a NUL byte is refused.
  void path(std::string_view name, std::string& out) {
    req(name, out);
    // `out` is searched only after a good read. The flag set below makes take_args answer with the
    // user error and not with this text.
    if (error_ || out.find('\0') == std::string::npos) return;
    error_ = "field `" + std::string(name) + "` holds a NUL byte";
    nul_in_path_ = true;
  }

  // Any JSON value, kept as given.
  void any(std::string_view name, shell::Json& out) {
    if (error_) return;
    const json::Value* v = find(name);
    if (v == nullptr) {
      error_ = "missing field `" + std::string(name) + "`";
      return;
    }
    // Copies from the original so that an object keeps its key order; find has just shown that the
    // key or index exists. A null is present too, so it is accepted.
    if (source_->is_object())
      out = (*source_)[std::string(name)];
    else
      out = (*source_)[index_of(name)];
  }

  // Call this last: it moves the error text out of the reader.
  template <class T>
  std::expected<T, ArgsError> finish(T value) {
    if (error_) return std::unexpected(ArgsError{std::move(*error_), nul_in_path_});
    return value;
  }

 private:
  // An undeclared name gives fields_.size(). An accepted array is never longer than that, so find
  // then reports the field as absent.
  std::size_t index_of(std::string_view name) const {
    std::size_t i = 0;
    for (auto f : fields_) {
      if (f == name) return i;
      ++i;
    }
    return i;
  }

  const json::Value* find(std::string_view name) const {
    if (value_.object() != nullptr) return value_.find_last(name);
    const auto& a = *value_.array();
    const std::size_t i = index_of(name);
    return i < a.size() ? &a[i] : nullptr;
  }

  template <class T>
  void take(const json::Value& v, T& out) {
    if (auto e = json::read_value(v, out)) error_ = std::move(e->message);
  }

  // Borrowed: the value given to the constructor must outlive the reader.
  const shell::Json* source_;
  std::vector<std::string_view> fields_;
  json::Value value_;
  std::optional<std::string> error_;
  bool nul_in_path_ = false;
};

}  // namespace

// The unnamed pointer only selects the overload; read_command_args passes null, and it is never
// read.
std::expected<TokenArgs, ArgsError> read_args_record(const shell::Json& args, TokenArgs*) {
  TokenArgs out;
  RecordReader r(args, "TokenArgs", {"token", "apiBase"}, 2);
  r.req("token", out.token);
  r.req("apiBase", out.api_base);
  return r.finish(std::move(out));
}

std::expected<OpenInBrowserArgs, ArgsError> read_args_record(const shell::Json& args, OpenInBrowserArgs*) {
  OpenInBrowserArgs out;
  RecordReader r(args, "OpenInBrowserArgs", {"path"}, 1);
  r.req("path", out.path);
  return r.finish(std::move(out));
}

std::expected<PathArgs, ArgsError> read_args_record(const shell::Json& args, PathArgs*) {
  PathArgs out;
  RecordReader r(args, "PathArgs", {"path"}, 1);
  r.path("path", out.path);
  return r.finish(std::move(out));
}

std::expected<ScanArgs, ArgsError> read_args_record(const shell::Json& args, ScanArgs*) {
  ScanArgs out;
  RecordReader r(args, "ScanArgs", {"scanId"}, 1);
  r.req("scanId", out.scan_id);
  return r.finish(std::move(out));
}

std::expected<JobArgs, ArgsError> read_args_record(const shell::Json& args, JobArgs*) {
  JobArgs out;
  RecordReader r(args, "JobArgs", {"jobId"}, 1);
  r.req("jobId", out.job_id);
  return r.finish(std::move(out));
}

std::expected<FormatArgs, ArgsError> read_args_record(const shell::Json& args, FormatArgs*) {
  FormatArgs out;
  // All five are required in an array though label is optional, because serial and sizeBytes come
  // after it: a call without a label sends null in its place.
  RecordReader r(args, "FormatArgs", {"driveId", "profileId", "label", "serial", "sizeBytes"}, 5);
  r.req("driveId", out.drive_id);
  r.req("profileId", out.profile_id);
  r.opt("label", out.label);
  r.req("serial", out.serial);
  r.req("sizeBytes", out.size_bytes);
  return r.finish(std::move(out));
}

std::expected<LoadArgs, ArgsError> read_args_record(const shell::Json& args, LoadArgs*) {
  LoadArgs out;
  RecordReader r(args, "LoadArgs", {"driveId", "profileId", "selection", "split", "formats", "extras"}, 3);
  r.req("driveId", out.drive_id);
  r.req("profileId", out.profile_id);
  r.any("selection", out.selection);
  r.def("split", out.split);
  r.opt("formats", out.formats);
  r.def("extras", out.extras);
  return r.finish(std::move(out));
}

std::expected<CleanArgs, ArgsError> read_args_record(const shell::Json& args, CleanArgs*) {
  CleanArgs out;
  RecordReader r(args, "CleanArgs", {"driveId", "removeNonDesigns"}, 1);
  r.req("driveId", out.drive_id);
  r.def("removeNonDesigns", out.remove_non_designs);
  return r.finish(std::move(out));
}

std::expected<DriveArgs, ArgsError> read_args_record(const shell::Json& args, DriveArgs*) {
  DriveArgs out;
  RecordReader r(args, "DriveArgs", {"driveId"}, 1);
  r.req("driveId", out.drive_id);
  return r.finish(std::move(out));
}

}  // namespace lv::bridge

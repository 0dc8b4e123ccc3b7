#pragma once
// The JSON records that the service sends, and `Skipped`, the skipped-file counts stored with a
// job. All are read with the strict reader: declared keys matched exactly, a declared key given
// twice is an error, undeclared keys skipped, optional keys missing or null mean absent, and a
// record may also be a JSON array of exactly its values in field order (except `JobCreated`).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/json_strict.hpp"

namespace lv {

// The body of a failed call.
struct ErrBody {
  std::optional<std::string> error;
  std::optional<std::string> message;
};

struct Counts {
  std::uint64_t total = 0;
  std::uint64_t to_send = 0;
  std::uint64_t to_link = 0;
  std::uint64_t verified = 0;
  std::uint64_t failed = 0;
};

// The upload slot of one file.
struct Ticket {
  std::int64_t idx = 0;
  std::string aad_object_id;
  std::uint64_t encrypted_size = 0;
  std::string put_url;
};

// The answer of the upload-tickets call.
struct R {
  std::vector<Ticket> items;
};

struct Outcome {
  std::int64_t idx = 0;
  std::string result;
  std::optional<std::string> reason;
};

struct CompleteResult {
  std::vector<Outcome> outcomes;
  Counts counts;
  bool finished = false;
};

struct Summary {
  std::uint64_t added = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t failed = 0;
};

struct JobStatus {
  std::string status;
  Counts counts;
  Summary summary;
};

struct JobCreated {
  std::string job_id;
  std::string plan;
  std::string data_key;  // standard base64, decoded by the registration
  std::uint64_t chunk_size = 0;
  Counts counts;
};

struct Refused {
  std::string code;
  std::uint64_t needed = 0;
  std::uint64_t available = 0;
  std::string plan;
  std::string message;
};

// The answer of the create-job call: `ok` true reads `JobCreated`, anything else `Refused`.
using CreateJobReply = std::variant<JobCreated, Refused>;

struct UsbItem {
  std::string file_id;
  std::string name;
  std::string designer;
  std::string project;
  std::string folder;
  std::uint64_t size = 0;
  std::string sha256;
  std::string aad_object_id;
  std::string get_url;
};

struct UsbTotal {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

struct UsbPage {
  std::string data_key;
  std::vector<UsbItem> items;
  std::optional<UsbTotal> total;
  std::optional<std::string> next;
};

// Skip key to count, in byte order of the keys.
struct Skipped {
  std::map<std::string, std::uint64_t> by_kind;
};

namespace json {
std::optional<Error> read_value(const Value& v, ErrBody& out);
std::optional<Error> read_value(const Value& v, Counts& out);
std::optional<Error> read_value(const Value& v, Ticket& out);
std::optional<Error> read_value(const Value& v, R& out);
std::optional<Error> read_value(const Value& v, Outcome& out);
std::optional<Error> read_value(const Value& v, CompleteResult& out);
std::optional<Error> read_value(const Value& v, Summary& out);
std::optional<Error> read_value(const Value& v, JobStatus& out);
std::optional<Error> read_value(const Value& v, JobCreated& out);
std::optional<Error> read_value(const Value& v, Refused& out);
std::optional<Error> read_value(const Value& v, UsbItem& out);
std::optional<Error> read_value(const Value& v, UsbTotal& out);
std::optional<Error> read_value(const Value& v, UsbPage& out);
std::optional<Error> read_value(const Value& v, Skipped& out);
}  // namespace json

// The upload-tickets answer in the form the service writes it (no white space; each ticket's
// four keys once, in any order; texts of printable ASCII without escapes; integers of plain
// digits), read without building a JSON value: thousands of tickets are read while the import
// waits. Nothing for any other text, which the strict reader takes.
std::optional<R> read_plain(std::string_view text, const R*);

// Readers from JSON text (a body, or the stored `skipped_json`).
std::expected<ErrBody, json::Error> read_err_body(std::string_view text);
std::expected<Counts, json::Error> read_counts(std::string_view text);
std::expected<Counts, json::Error> read_counts(const nlohmann::json& value);
std::expected<R, json::Error> read_tickets(std::string_view text);
std::expected<CompleteResult, json::Error> read_complete_result(std::string_view text);
std::expected<JobStatus, json::Error> read_job_status(std::string_view text);
std::expected<UsbPage, json::Error> read_usb_page(std::string_view text);
std::expected<Skipped, json::Error> read_skipped(std::string_view text);

// The create-job answer, already parsed as a plain JSON value (a repeated key kept its last
// value): an object whose `ok` is the JSON value true is read as `JobCreated`, anything else as
// `Refused`. When the chosen record cannot be read the other one is not tried.
std::expected<CreateJobReply, json::Error> read_create_job_reply(const nlohmann::json& value);

}  // namespace lv

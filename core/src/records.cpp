/*
 * Turns JSON into the record structs. Each `read_value` overload names its keys to a `Fields`,
 * fills one member per call and lets `finish` report the outcome, where an empty result means
 * success; records that contain others are read through the overloads of the inner types. The
 * `read_*` functions wrap this for JSON text or for an already parsed value. Tickets also have a
 * second reader, `PlainTickets`, which scans the text directly and gives up at the first byte that
 * does not fit its narrow form.
 */
#include "records.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace lv {
namespace json {

std::optional<Error> read_value(const Value& v, ErrBody& out) {
  Fields f(v, {"error", "message"});
  f.opt("error", out.error);
  f.opt("message", out.message);
  return f.finish();
}

// A record may arrive as an array, so the order of the keys is part of the format: [3,1,2,0,4] has
// to give `to_link` 2 and `failed` 4. Keep the key list and the calls below in the same order. The
// numbers are not compared with one another.
std::optional<Error> read_value(const Value& v, Counts& out) {
  Fields f(v, {"total", "toSend", "toLink", "verified", "failed"});
  f.req("total", out.total);
  f.req("toSend", out.to_send);
  f.req("toLink", out.to_link);
  f.req("verified", out.verified);
  f.req("failed", out.failed);
  return f.finish();
}

// `PlainTickets::ticket` repeats these four keys and their number ranges. A change here must be
// made there too, or the two readers will disagree on the same text.
std::optional<Error> read_value(const Value& v, Ticket& out) {
  Fields f(v, {"idx", "aadObjectId", "encryptedSize", "putUrl"});
  f.req("idx", out.idx);
  f.req("aadObjectId", out.aad_object_id);
  f.req("encryptedSize", out.encrypted_size);
  f.req("putUrl", out.put_url);
  return f.finish();
}

std::optional<Error> read_value(const Value& v, R& out) {
  Fields f(v, {"items"});
  f.req("items", out.items);
  return f.finish();
}

// `result` is kept as text and not matched against a set of known words here, so the user of the
// record has to handle an unknown one.
std::optional<Error> read_value(const Value& v, Outcome& out) {
  Fields f(v, {"idx", "result", "reason"});
  f.req("idx", out.idx);
  f.req("result", out.result);
  f.opt("reason", out.reason);
  return f.finish();
}

std::optional<Error> read_value(const Value& v, CompleteResult& out) {
  Fields f(v, {"outcomes", "counts", "finished"});
  f.req("outcomes", out.outcomes);
  f.req("counts", out.counts);
  f.req("finished", out.finished);
  return f.finish();
}

std::optional<Error> read_value(const Value& v, Summary& out) {
  Fields f(v, {"added", "duplicates", "failed"});
  f.req("added", out.added);
  f.req("duplicates", out.duplicates);
  f.req("failed", out.failed);
  return f.finish();
}

// `counts.failed` and `summary.failed` are separate values from separate objects; neither is
// derived from the other.
std::optional<Error> read_value(const Value& v, JobStatus& out) {
  Fields f(v, {"status", "counts", "summary"});
  f.req("status", out.status);
  f.req("counts", out.counts);
  f.req("summary", out.summary);
  return f.finish();
}

std::optional<Error> read_value(const Value& v, JobCreated& out) {
  // Read from an object only; `ok` chose this record and is not one of its fields.
  Fields f(v, {"jobId", "plan", "dataKey", "chunkSize", "counts"}, /*allow_array=*/false);
  f.req("jobId", out.job_id);
  f.req("plan", out.plan);
  f.req("dataKey", out.data_key);
  f.req("chunkSize", out.chunk_size);
  f.req("counts", out.counts);
  return f.finish();
}

std::optional<Error> read_value(const Value& v, Refused& out) {
  Fields f(v, {"code", "needed", "available", "plan", "message"});
  f.req("code", out.code);
  f.req("needed", out.needed);
  f.req("available", out.available);
  f.req("plan", out.plan);
  f.req("message", out.message);
  return f.finish();
}

// Every key is required, but a text may be empty: `designer` as "" is read, `designer` as null is
// an error.
std::optional<Error> read_value(const Value& v, UsbItem& out) {
  Fields f(v, {"fileId", "name", "designer", "project", "folder", "size", "sha256", "aadObjectId", "getUrl"});
  f.req("fileId", out.file_id);
  f.req("name", out.name);
  f.req("designer", out.designer);
  f.req("project", out.project);
  f.req("folder", out.folder);
  f.req("size", out.size);
  f.req("sha256", out.sha256);
  f.req("aadObjectId", out.aad_object_id);
  f.req("getUrl", out.get_url);
  return f.finish();
}

std::optional<Error> read_value(const Value& v, UsbTotal& out) {
  Fields f(v, {"files", "bytes"});
  f.req("files", out.files);
  f.req("bytes", out.bytes);
  return f.finish();
}

// An absent `next` and an empty one stay distinct: null or no key gives nullopt, "" gives an empty
// string.
std::optional<Error> read_value(const Value& v, UsbPage& out) {
  Fields f(v, {"dataKey", "items", "total", "next"});
  f.req("dataKey", out.data_key);
  f.req("items", out.items);
  f.opt("total", out.total);
  f.opt("next", out.next);
  return f.finish();
}

// Inside `byKind` the keys are data, not declared fields, so a repeated one is no error and the
// last count stays: 2 and then 5 for the same key gives 5.
std::optional<Error> read_value(const Value& v, Skipped& out) {
  Fields f(v, {"byKind"});
  f.req("byKind", out.by_kind);
  return f.finish();
}

}  // namespace json

namespace {

// Reads the plain form of the tickets answer front to back; any step that meets something else
// fails, and the whole text goes to the strict reader.
class PlainTickets {
 public:
  explicit PlainTickets(std::string_view text) : rest_(text) {}

  std::optional<R> read() {
    R out;
    if (!take(R"({"items":[)")) return std::nullopt;
    // The empty list is handled apart because the loop demands a ticket after each comma. That is
    // also why "},]" fails: after the comma `ticket` looks for "{".
    if (!take("]")) {
      do {
        Ticket& t = out.items.emplace_back();
        if (!ticket(t)) return std::nullopt;
      } while (take(","));
      if (!take("]")) return std::nullopt;
    }
    // Even a single trailing space is refused here and left to the other reader.
    if (!take("}") || !rest_.empty()) return std::nullopt;
    return out;
  }

 private:
  // Consumes `s` only on a match. A failed try leaves `rest_` as it was, so the caller can test
  // for another token at the same place.
  bool take(std::string_view s) {
    if (!rest_.starts_with(s)) return false;
    rest_.remove_prefix(s.size());
    return true;
  }

  // A string whose text is its bytes (`json::is_plain_text`).
  bool text(std::string& out) {
    if (!take("\"")) return false;
    const std::size_t n = rest_.find('"');
    if (n == std::string_view::npos || !json::is_plain_text(rest_.substr(0, n))) return false;
    out.assign(rest_.substr(0, n));
    rest_.remove_prefix(n + 1);
    return true;
  }

  // "0", or digits without a leading zero, no larger than `max`.
  bool number(std::uint64_t& out, std::uint64_t max) {
    std::size_t n = 0;
    std::uint64_t v = 0;
    for (; n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9'; ++n) {
      const auto d = static_cast<std::uint64_t>(rest_[n] - '0');
      // Tests before multiplying, so `v` cannot wrap. With the largest 64-bit `max` and v =
      // 1844674407370955161, a digit 5 passes because (max - 5) / 10 equals v, and a digit 6 fails
      // because (max - 6) / 10 is one less.
      if (v > (max - d) / 10) return false;
      v = v * 10 + d;
    }
    // No digit at all covers a minus sign; "01" fails on the leading zero. For "1.0" the 1 is
    // taken, and the caller then fails on the full stop.
    if (n == 0 || (n > 1 && rest_[0] == '0')) return false;
    rest_.remove_prefix(n);
    out = v;
    return true;
  }

  bool ticket(Ticket& t) {
    if (!take("{")) return false;
    // One bit per key, so that the keys may come in any order and still be checked for repeats and
    // gaps.
    unsigned seen = 0;
    do {
      std::string_view key;
      for (std::string_view k : {"idx", "aadObjectId", "encryptedSize", "putUrl"})
        if (rest_.size() > k.size() + 2 && rest_[0] == '"' && rest_.substr(1, k.size()) == k &&
            rest_[k.size() + 1] == '"' && rest_[k.size() + 2] == ':')
          key = k;
      if (key.empty()) return false;
      // Removes the key, its two quotes and the colon: 3 + 3 = 6 bytes for "idx":.
      rest_.remove_prefix(key.size() + 3);
      unsigned bit = 0;
      bool ok = false;
      if (key == "idx") {
        std::uint64_t idx = 0;
        ok = number(idx, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
        // The cast keeps the value, because `number` was given the largest int64 as its limit.
        t.idx = static_cast<std::int64_t>(idx);
        bit = 1;
      } else if (key == "aadObjectId") {
        ok = text(t.aad_object_id);
        bit = 2;
      } else if (key == "encryptedSize") {
        ok = number(t.encrypted_size, std::numeric_limits<std::uint64_t>::max());
        bit = 4;
      } else {
        ok = text(t.put_url);
        bit = 8;
      }
      if (!ok || (seen & bit) != 0) return false;
      seen |= bit;
    } while (take(","));
    // 15 is 1 + 2 + 4 + 8: all four keys were seen.
    return seen == 15 && take("}");
  }

  std::string_view rest_;
};

}  // namespace

// The pointer is not used; its type alone selects this overload for `R`.
std::optional<R> read_plain(std::string_view text, const R*) { return PlainTickets(text).read(); }

// A body that is not JSON, such as an HTML page, gives an error, whereas "{}" gives a record with
// both texts absent.
std::expected<ErrBody, json::Error> read_err_body(std::string_view text) {
  return json::read_record<ErrBody>(text);
}
std::expected<Counts, json::Error> read_counts(std::string_view text) {
  return json::read_record<Counts>(text);
}
std::expected<R, json::Error> read_tickets(std::string_view text) { return json::read_record<R>(text); }
std::expected<CompleteResult, json::Error> read_complete_result(std::string_view text) {
  return json::read_record<CompleteResult>(text);
}
std::expected<JobStatus, json::Error> read_job_status(std::string_view text) {
  return json::read_record<JobStatus>(text);
}
std::expected<UsbPage, json::Error> read_usb_page(std::string_view text) {
  return json::read_record<UsbPage>(text);
}
std::expected<Skipped, json::Error> read_skipped(std::string_view text) {
  return json::read_record<Skipped>(text);
}

namespace {
template <class T>
std::expected<T, json::Error> read_from_value(const json::Value& v) {
  T out{};
  if (auto e = json::read_value(v, out)) return std::unexpected(std::move(*e));
  return out;
}
}  // namespace

std::expected<Counts, json::Error> read_counts(const nlohmann::json& value) {
  return read_from_value<Counts>(json::from_plain(value));
}

std::expected<CreateJobReply, json::Error> read_create_job_reply(const nlohmann::json& value) {
  const json::Value v = json::from_plain(value);
  bool ok = false;
  if (v.object() != nullptr) {
    const json::Value* flag = v.find_last("ok");
    // The order of the tests matters: null first, then the type, since `std::get` throws when the
    // value is not a bool. A string "true" or the number 1 therefore counts as not ok.
    ok = flag != nullptr && std::holds_alternative<bool>(flag->data) && std::get<bool>(flag->data);
  }
  if (ok) {
    auto created = read_from_value<JobCreated>(v);
    if (!created) return std::unexpected(std::move(created.error()));
    return CreateJobReply{std::move(*created)};
  }
  // Arrays come here as well, since `ok` can only be set from an object.
  auto refused = read_from_value<Refused>(v);
  if (!refused) return std::unexpected(std::move(refused.error()));
  return CreateJobReply{std::move(*refused)};
}

}  // namespace lv

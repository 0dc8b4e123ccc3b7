#include "records.hpp"

#include <nlohmann/json.hpp>

namespace lv {
namespace json {

std::optional<Error> read_value(const Value& v, ErrBody& out) {
  Fields f(v, {"error", "message"});
  f.opt("error", out.error);
  f.opt("message", out.message);
  return f.finish();
}

std::optional<Error> read_value(const Value& v, Counts& out) {
  Fields f(v, {"total", "toSend", "toLink", "verified", "failed"});
  f.req("total", out.total);
  f.req("toSend", out.to_send);
  f.req("toLink", out.to_link);
  f.req("verified", out.verified);
  f.req("failed", out.failed);
  return f.finish();
}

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

std::optional<Error> read_value(const Value& v, UsbPage& out) {
  Fields f(v, {"dataKey", "items", "total", "next"});
  f.req("dataKey", out.data_key);
  f.req("items", out.items);
  f.opt("total", out.total);
  f.opt("next", out.next);
  return f.finish();
}

std::optional<Error> read_value(const Value& v, Skipped& out) {
  Fields f(v, {"byKind"});
  f.req("byKind", out.by_kind);
  return f.finish();
}

}  // namespace json

std::expected<ErrBody, json::Error> read_err_body(std::string_view text) { return json::read_record<ErrBody>(text); }
std::expected<Counts, json::Error> read_counts(std::string_view text) { return json::read_record<Counts>(text); }
std::expected<R, json::Error> read_tickets(std::string_view text) { return json::read_record<R>(text); }
std::expected<CompleteResult, json::Error> read_complete_result(std::string_view text) {
  return json::read_record<CompleteResult>(text);
}
std::expected<JobStatus, json::Error> read_job_status(std::string_view text) {
  return json::read_record<JobStatus>(text);
}
std::expected<UsbPage, json::Error> read_usb_page(std::string_view text) { return json::read_record<UsbPage>(text); }
std::expected<Skipped, json::Error> read_skipped(std::string_view text) { return json::read_record<Skipped>(text); }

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
    ok = flag != nullptr && std::holds_alternative<bool>(flag->data) && std::get<bool>(flag->data);
  }
  if (ok) {
    auto created = read_from_value<JobCreated>(v);
    if (!created) return std::unexpected(std::move(created.error()));
    return CreateJobReply{std::move(*created)};
  }
  auto refused = read_from_value<Refused>(v);
  if (!refused) return std::unexpected(std::move(refused.error()));
  return CreateJobReply{std::move(*refused)};
}

}  // namespace lv

/*
 * Turns a finished scan into what the job store keeps: one row per file in scan order, and a JSON
 * text of the skip counts.
 */
#include "import/scan_store.hpp"

#include <nlohmann/json.hpp>

namespace lv {

NewFile new_file_from(const ScannedFile& f) {
  NewFile out{f.rel_path, f.size, f.sha256, {}};
  if (const auto* zip = std::get_if<FromZip>(&f.origin)) {
    out.origin = {StoredOrigin::Kind::Zip, zip->archive, zip->inner};
  } else {
    out.origin = {StoredOrigin::Kind::File, std::get<FromFile>(f.origin).path, ""};
  }
  return out;
}

std::vector<NewFile> new_files_from(const ScanResult& scan) {
  std::vector<NewFile> out;
  out.reserve(scan.files.size());
  for (const ScannedFile& f : scan.files) out.push_back(new_file_from(f));
  return out;
}

std::string skipped_json_of(const ScanResult& scan) {
  nlohmann::json by_kind = nlohmann::json::object();
  for (const auto& [kind, count] : scan.skipped) by_kind[kind] = count;
  // With the replace handler, invalid UTF-8 in a kind becomes U+FFFD; the default handler would
  // throw on it.
  return nlohmann::json{{"byKind", by_kind}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lv

#pragma once
// A finished scan as rows of the job store.
#include <string>
#include <vector>

#include "job_store.hpp"
#include "scan.hpp"

namespace lv {

// The row of one scanned file: the origin keeps the file system's exact path bytes.
NewFile new_file_from(const ScannedFile& f);
std::vector<NewFile> new_files_from(const ScanResult& scan);

// The `Skipped` record of a scan as stored with the job: {"byKind":{...}}, keys in byte order.
std::string skipped_json_of(const ScanResult& scan);

}  // namespace lv

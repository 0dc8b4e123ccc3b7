#pragma once
// The failure of an import operation: the job store's, the service's, or a job that is not there.
#include <string>
#include <utility>

#include "api.hpp"
#include "job_store.hpp"

namespace lv {

struct ImportError {
  enum class Kind { Db, Api, NotFound };
  Kind kind = Kind::NotFound;
  DbError db;    // Db
  ApiError api;  // Api

  static ImportError from(DbError e) { return {Kind::Db, std::move(e), {}}; }
  static ImportError from(ApiError e) { return {Kind::Api, {}, std::move(e)}; }
  static ImportError not_found() { return {Kind::NotFound, {}, {}}; }

  // One line for the log: the store's error, the API failure with its cause, or "job not found".
  std::string cause_text() const;
};

}  // namespace lv

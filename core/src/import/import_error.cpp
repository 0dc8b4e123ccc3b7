/*
 * Turns a failure into log text, reading only the member that belongs to its kind.
 */
#include "import/import_error.hpp"

namespace lv {

std::string ImportError::cause_text() const {
  switch (kind) {
    case Kind::Db:
      return "job store: " + db.text();
    case Kind::Api:
      return api.cause_text();
    case Kind::NotFound:
      return "job not found";
  }
  return "job not found";
}

}  // namespace lv

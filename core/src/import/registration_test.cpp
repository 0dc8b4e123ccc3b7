#include "import/registration.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lv {
namespace {

// Every line is the compact JSON object with its keys in byte order, whatever the name holds:
// plain names are written directly, the others through the JSON library, and both give the same.
TEST(Manifest, EveryLineIsTheCompactObjectInKeyOrder) {
  JobRow job;
  job.client_job_id = "lv_1";
  job.root_name = "Root \"1\"";
  const std::string sha(64, 'a');
  const std::vector<std::string> names = {
      "a/b c.pes",
      "",
      "quote\"d.pes",
      "back\\slash.pes",
      std::string("ctl\x01\x1f.pes"),
      "del\x7f.pes",
      "\xc3\xa9t\xc3\xa9.pes",  // UTF-8
      "bad\xff.pes",            // not UTF-8: the byte is replaced, as the JSON library writes it
  };
  std::vector<FileRow> files;
  for (std::size_t i = 0; i < names.size(); ++i) {
    FileRow f;
    f.idx = static_cast<std::int64_t>(i);
    f.rel_path = names[i];
    f.sha256 = sha;
    f.size = i == 0 ? 18446744073709551615ull : i;
    files.push_back(f);
  }

  const auto compact = [](const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  };
  std::string expected = compact({{"clientJobId", "lv_1"}, {"rootName", "Root \"1\""}});
  for (const FileRow& f : files)
    expected += compact({{"relPath", f.rel_path}, {"sha256", f.sha256}, {"size", f.size}});
  EXPECT_EQ(build_manifest(job, files), expected);
  EXPECT_TRUE(build_manifest(job, files)
                  .find(R"({"relPath":"a/b c.pes","sha256":")" + sha +
                        R"(","size":18446744073709551615})"
                        "\n") != std::string::npos);
}

}  // namespace
}  // namespace lv

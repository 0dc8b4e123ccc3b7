/*
 * Checks the gathered shell context against its expected values, then builds it on the separate
 * thread, once with the real build and three times with builds that fail. The failing builds share
 * a process-wide fake application that collects the dialogs, while each writes its log to a folder
 * of its own. Each failure must show up in both places.
 */
#include "program/shell_context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "base/config.hpp"
#include "base/logging.hpp"
#include "base/problem.hpp"
#include "fake_app.hpp"
#include "lv_build_config.hpp"
#include "temp_dir.hpp"
#include "util/fatal.hpp"

namespace lv::config {
namespace {

TEST(ShellContext, CarriesTheFixedValues) {
  const auto ctx = shell_context();
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->config.product_name, "Loomvault");
  EXPECT_EQ(ctx->config.identifier, identifier());
  EXPECT_EQ(ctx->config.capabilities, std::vector<std::string>{"remote"});
  EXPECT_EQ(ctx->config.icons.front(), "icons/32x32.png");
  const auto& updater = ctx->config.plugins.at("updater");
  EXPECT_EQ(ctx->config.plugins.size(), 1u);
  EXPECT_EQ(updater.at("endpoints"), nlohmann::json::array({"https://" + std::string(build::kSiteHost) +
                                                            "/downloads/mac/latest.json"}));
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
  EXPECT_EQ(updater.at("requireSignedVersion"), true);
  EXPECT_EQ(ctx->package.version, (SemVer{1, 1, 1}));
  EXPECT_EQ(ctx->package.package_name, "loomvault-desktop");
  // The shell's own script and those of five plugins.
  EXPECT_EQ(ctx->page_scripts.size(), 6u);
  // 32 x 32 pixels of 4 bytes each make 4096.
  EXPECT_EQ(ctx->default_icon_rgba.size(), 4096u);
  EXPECT_EQ(ctx->acl.allowed.size(), 28u);
}

TEST(ShellContext, BuiltOnItsOwnThread) {
  const auto ctx = build_context_on_thread(shell_context);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->config.product_name, "Loomvault");
}

// Whatever ends the build on its thread is reported once, and the start gets an error to tell.
TEST(ShellContext, AFailedBuildOnItsThreadIsReportedOnceAndEndsTheStart) {
  auto& app = shell::process_fake_app();  // the process-wide slot keeps it
  app.fake_dialogs.hold_messages = true;
  problem_dialog_app().set(app);
  struct Case {
    ContextBuild build;
    std::string reported;
  };
  // The first two never store a result, so the guarded entry reports them under its name,
  // "configuration"; the third returns an error, which the thread's own check reports.
  const Case cases[] = {
      {[]() -> std::expected<ShellContext, std::string> {
         throw std::runtime_error("no memory for the list");
       },
       "configuration: no memory for the list"},
      {[]() -> std::expected<ShellContext, std::string> { fatal("access list broken"); },
       "configuration: access list broken"},
      {[]() -> std::expected<ShellContext, std::string> { return std::unexpected("bad host"); },
       "cannot build the shell configuration: bad host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    // Dialogs of earlier cases stay in the shared application, so only the increase counts.
    const auto before = app.fake_dialogs.messages.size();
    std::string all;
    {
      test::TempDir logs;
      {
        // This guard ends with the inner block, before the log files are read; the folder outlasts
        // the reading.
        auto guard = log::start_logging({logs.path()});
        const auto ctx = build_context_on_thread(c.build);
        ASSERT_FALSE(ctx);
        EXPECT_EQ(ctx.error(), "building the shell configuration failed");
      }
      for (const auto& e : std::filesystem::directory_iterator(logs.path())) all += test::read_file(e.path());
    }
    EXPECT_EQ(app.fake_dialogs.messages.size(), before + 1);
    // The line breaks in the pattern make the cause fill a whole line of the log.
    EXPECT_NE(all.find(":\n" + c.reported + "\n"), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace lv::config

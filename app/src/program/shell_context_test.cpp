#include "program/shell_context.hpp"

#include <gtest/gtest.h>

#include "base/config.hpp"
#include "lv_build_config.hpp"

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
  EXPECT_EQ(ctx->page_scripts.size(), 6u);
  EXPECT_EQ(ctx->default_icon_rgba.size(), 4096u);
  EXPECT_EQ(ctx->acl.allowed.size(), 28u);
}

}  // namespace
}  // namespace lv::config

#include "base/work_gate.hpp"

#include <gtest/gtest.h>

namespace lv {
namespace {

TEST(WorkGate, AnInstallAndOtherWorkNeverRunTogether) {
  struct Case {
    const char* name;
    bool import;
    int usb;
    std::string_view job;  // what holds the install back; empty: it begins
  };
  const Case cases[] = {
      {"nothing runs", false, 0, ""},
      {"an import", true, 0, "import"},
      {"a USB operation", false, 1, "usb"},
      {"both: the import is named", true, 2, "import"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<WorkGate>();
    ASSERT_TRUE(gate->mark_import(c.import));
    for (int i = 0; i < c.usb; ++i) ASSERT_TRUE(gate->begin_usb_work());
    EXPECT_EQ(gate->running_job(), c.job);
    auto install = gate->begin_install();
    if (!c.job.empty()) {
      ASSERT_FALSE(install);
      EXPECT_EQ(install.error(), c.job);
      EXPECT_FALSE(gate->snapshot().installing);
      continue;
    }
    ASSERT_TRUE(install);
    EXPECT_TRUE(gate->snapshot().installing);
    // Nothing begins while it installs; ending work and marking the import idle still do.
    EXPECT_FALSE(gate->mark_import(true));
    EXPECT_FALSE(gate->begin_usb_work());
    EXPECT_TRUE(gate->mark_import(false));
    EXPECT_EQ(gate->snapshot().usb_work, 0u);
    // The gate opens again when the install goes.
    { auto done = std::move(*install); }
    EXPECT_FALSE(gate->snapshot().installing);
    EXPECT_TRUE(gate->begin_usb_work());
    EXPECT_TRUE(gate->mark_import(true));
    EXPECT_EQ(gate->begin_install().error(), "import");
  }
}

}  // namespace
}  // namespace lv

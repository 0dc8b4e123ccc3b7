/*
 * Checks the three error mappers against a table of expected codes, sentences and log messages,
 * and checks the JSON form of an error. The fixture installs a log sink that copies log lines into
 * a global list, which the tests then read to see how many warnings were written and with which
 * fields. The list is emptied before each mapper runs, so what it holds afterwards comes from that
 * one call.
 */
#include "bridge/ui_error.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "util/log.hpp"

namespace lv::bridge {
namespace {

// Owns copies of the text, because the message reaches the sink as a view that need not outlive
// the call.
struct Logged {
  log::Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};
// Guards the appends made in the sink. The tests read the list without it, on the thread that ran
// the mapper and after the mapper has returned.
std::mutex g_mu;
std::vector<Logged> g_logged;

// A plain function working on globals, since its address is what gets installed as the sink. It
// must keep the fields in their order: the tests expect the code first and the cause second.
void capture(log::Level level, std::string_view message, std::span<const log::Field> fields) {
  std::lock_guard lock(g_mu);
  Logged l{level, std::string(message), {}};
  for (const auto& f : fields) l.fields.emplace_back(f.name, f.value);
  g_logged.push_back(std::move(l));
}

class UiErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    // Emptied before the sink goes in, so lines left by an earlier test don't count in this one.
    g_logged.clear();
    log::set_sink(&capture);
  }
  // Takes the capture out again, so logging after the test no longer grows the list.
  void TearDown() override { log::set_sink(nullptr); }
};

// One row of the table: what a mapper returned and what it should have returned. The log message
// also tells the loop which mapper ran, and so how many fields to expect.
struct Case {
  UiError got;
  const char* code;
  const char* message;
  const char* log_message;
};

TEST_F(UiErrors, EveryKindHasItsCodeSentenceAndOneWarning) {
  // Shared by an import row and a USB row to show the difference between them: its code survives
  // in the first and becomes "offline" in the second. The status 502 shows up in neither answer.
  const ApiError storage = ApiError::server("storage", "A design couldn't be downloaded.", 502);
  // The rows are functions rather than ready values because mapping an error writes to the log.
  // Built up front, all the warnings would be captured before the loop starts, and the loop's
  // first clear would wipe them.
  const std::vector<std::function<Case()>> cases = {
      [] {
        return Case{import_error_to_ui(ImportError::from(ApiError::signed_out())), "signed_out",
                    "Please sign in to Loomvault again.", "import action failed"};
      },
      [] {
        return Case{import_error_to_ui(ImportError::from(ApiError::offline())), "offline",
                    "Loomvault can't reach the internet right now.", "import action failed"};
      },
      [&] {
        return Case{import_error_to_ui(ImportError::from(storage)), "storage",
                    "A design couldn't be downloaded.", "import action failed"};
      },
      [] {
        return Case{import_error_to_ui(ImportError::from(ApiError::unreadable())), "error",
                    "Loomvault got an answer it didn't understand.", "import action failed"};
      },
      [] {
        return Case{
            import_error_to_ui(ImportError::from(DbError{DbError::Kind::Sqlite, 5, "database is locked"})),
            "error", "Loomvault couldn't keep track of this import on your computer.",
            "import action failed"};
      },
      [] {
        return Case{import_error_to_ui(ImportError::not_found()), "not_found", "That import was not found.",
                    "import action failed"};
      },
      [] {
        return Case{usb_error_to_ui(UsbError::from_api(ApiError::signed_out())), "signed_out",
                    "Please sign in to Loomvault again.", "usb action failed"};
      },
      [] {
        return Case{usb_error_to_ui(UsbError::from_api(ApiError::offline())), "offline",
                    "Loomvault can't reach the internet right now.", "usb action failed"};
      },
      [&] {
        return Case{usb_error_to_ui(UsbError::from_api(storage)), "offline",
                    "A design couldn't be downloaded.", "usb action failed"};
      },
      [] {
        return Case{usb_error_to_ui(UsbError::from_api(ApiError::unreadable())), "offline",
                    "Loomvault got an answer it didn't understand.", "usb action failed"};
      },
      [] {
        return Case{usb_error_to_ui(UsbError::of(UsbError::Kind::Full)), "full",
                    "Your USB drive is full. Choose fewer designs or use a bigger drive.",
                    "usb action failed"};
      },
      [] {
        return Case{usb_error_to_ui(UsbError::of(UsbError::Kind::Gone)), "gone",
                    "The drive was unplugged or stopped answering.", "usb action failed"};
      },
      [] {
        return Case{usb_error_to_ui(UsbError::of(UsbError::Kind::UnknownProfile)), "invalid",
                    "That machine type isn't known.", "usb action failed"};
      },
      [] {
        return Case{usb_error_to_ui(UsbError::of(UsbError::Kind::Verify)), "verify",
                    "A design didn't copy correctly. Try again.", "usb action failed"};
      },
      [] {
        return Case{usb_error_to_ui(UsbError::of(UsbError::Kind::Stopped)), "stopped", "Copying was stopped.",
                    "usb action failed"};
      },
      [] {
        return Case{drive_error_to_ui(DriveError::of(DriveError::Kind::NotAvailable)), "not_available",
                    "This isn't available in the Mac version yet.", "drive action failed"};
      },
      [] {
        return Case{drive_error_to_ui(DriveError::of(DriveError::Kind::Gone)), "gone",
                    "That drive isn't plugged in any more.", "drive action failed"};
      },
      [] {
        return Case{drive_error_to_ui(DriveError::of(DriveError::Kind::Changed)), "changed",
                    "That drive changed since you chose it. Choose it again.", "drive action failed"};
      },
      [] {
        return Case{drive_error_to_ui(DriveError::of(DriveError::Kind::NotRemovable)), "not_removable",
                    "Loomvault only sets up USB drives.", "drive action failed"};
      },
      [] {
        return Case{drive_error_to_ui(DriveError::of(DriveError::Kind::PermissionDenied)),
                    "permission_denied", "Permission to set up the drive wasn't given.",
                    "drive action failed"};
      },
      [] {
        return Case{drive_error_to_ui(DriveError::of(DriveError::Kind::Busy)), "busy",
                    "The drive is in use. Close any windows showing the drive and try again.",
                    "drive action failed"};
      },
      [] {
        // The detail text is passed in to show that it stays out: the sentence is the fixed one,
        // and the field count checked below leaves room for the code alone.
        return Case{drive_error_to_ui(DriveError::format_failed("diskutil: secret detail")), "format_failed",
                    "The drive couldn't be set up. Unplug it, plug it back in and try again.",
                    "drive action failed"};
      },
      [] {
        return Case{drive_error_to_ui(DriveError::io("read", std::make_error_code(std::errc::io_error))),
                    "io", "The drive couldn't be read.", "drive action failed"};
      },
  };
  for (const auto& make : cases) {
    g_logged.clear();
    // The mapper runs here, right after the clear, so the list should now hold exactly its one
    // warning.
    const Case c = make();
    EXPECT_EQ(c.got.code, c.code);
    EXPECT_EQ(c.got.message, c.message);
    // An assertion that stops the test, because the next lines index the first entry.
    ASSERT_EQ(g_logged.size(), 1u) << c.code;
    EXPECT_EQ(g_logged[0].level, log::Level::warn);
    EXPECT_EQ(g_logged[0].message, c.log_message);
    // USB failures add their cause; nothing else of an error reaches the log.
    const bool usb = std::string_view(c.log_message) == "usb action failed";
    // The exact count is what catches extra detail in the log: a field added to the import or
    // drive mappers would make it 2 and fail.
    ASSERT_EQ(g_logged[0].fields.size(), usb ? 2u : 1u);
    EXPECT_EQ(g_logged[0].fields[0].first, "code");
    EXPECT_EQ(g_logged[0].fields[0].second, c.code);
    // Only the field's name is checked here, as most rows build their error without a cause of
    // interest. The value is checked once, below the loop.
    if (usb) {
      EXPECT_EQ(g_logged[0].fields[1].first, "cause");
    }
  }
  g_logged.clear();
  // Follows a cause from end to end: the action text and ENOTDIR are joined into "make folder
  // EMB/Embf: Not a directory" for the log, while the page still gets the general sentence for a
  // drive that is gone.
  const UiError gone =
      usb_error_to_ui(UsbError::system(UsbError::Kind::Gone, "make folder EMB/Embf", ENOTDIR));
  EXPECT_EQ(gone, new_ui_error("gone", "The drive was unplugged or stopped answering."));
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0].fields[1].second, "make folder EMB/Embf: Not a directory");
}

TEST_F(UiErrors, JsonIsCodeThenMessage) {
  // Compares the dumped text rather than the parsed object, so the order of the keys and the
  // escaping of the quotes in the message both count.
  EXPECT_EQ(ui_error_to_json(new_ui_error("busy", "B \"x\"")).dump(),
            R"({"code":"busy","message":"B \"x\""})");
  // Converting is not mapping: an error built by hand goes to the page without a warning.
  EXPECT_TRUE(g_logged.empty());
}

}  // namespace
}  // namespace lv::bridge

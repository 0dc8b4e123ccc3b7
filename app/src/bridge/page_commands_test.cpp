/*
 * Sends whole command messages through the bridge and compares the replies, mostly as JSON text.
 * Ordinary commands use the harness's call; saving and printing carry raw bytes and use call_raw,
 * which waits for an answer from another thread. Dialogs and the opener are fakes: answers are
 * queued before the call that uses them and taken in order, and the recorded requests show which
 * calls got as far as a dialog.
 */
#include "bridge/page_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/config.hpp"
#include "base/logging.hpp"
#include "bridge/invoke_handler.hpp"
#include "bridge_harness.hpp"
#include "lv_build_config.hpp"

namespace lv::bridge {
namespace {

namespace fs = std::filesystem;
using shell::DialogAnswer;
using shell::Json;

// The reply for PageError::invalid, shared by the tests of quite different commands.
constexpr const char* kInvalid = R"({"code":"invalid","message":"That request isn't valid."})";
const std::string kPdf = "%PDF-1.7\n";

// A raw-body call as the shell delivers it: the bytes and the name header, no JSON payload.
std::pair<bool, std::string> call_raw(test::BridgeHarness& h, const std::string& command,
                                      std::optional<std::string> body, std::string name) {
  std::promise<std::pair<bool, std::string>> answered;
  shell::CommandMessage msg;
  msg.command = command;
  // With a body the payload is null; without one the message looks like an ordinary JSON call,
  // which lets a test send a file command that lacks its bytes.
  msg.payload = body ? Json(nullptr) : Json::parse(R"({"args":{}})");
  msg.raw_body = std::move(body);
  msg.headers = {{"x-lv-name", std::move(name)}};
  msg.window = msg.webview = "main";
  msg.url = config::web_app_origin() + "/";
  msg.app = &h.app();
  // A promise takes one value only, so a second answer while it lives would throw instead of
  // passing unnoticed.
  msg.responder = std::make_shared<shell::Responder>([&answered](bool ok, Json value) {
    answered.set_value({ok, value.dump()});
  });
  EXPECT_TRUE(invoke_handler(msg));
  auto future = answered.get_future();
  // The answer may come from a worker thread; one that is missing after 20 seconds counts as a
  // failure.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return future.get();
}

TEST(PageCommands, AppInfo) {
  test::BridgeHarness h(test::without_service());
  // The command reads no arguments, so even a string in place of the argument object must not make
  // it fail.
  const auto a = h.call("desktop_app_info", Json::parse(R"({"args":"ignored"})"));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.text, R"({"version":"1.1.1","platform":"macos","channel":"direct","logDir":)" +
                        Json(log::log_dir().string()).dump() + "}");
}

TEST(PageCommands, SetToken) {
  test::BridgeHarness h(test::without_service());
  const std::string token = std::string(build::kTokenPrefix) + std::string(43, 't');
  const std::string api = "https://" + std::string(config::api_host());
  // The token is compared with its earlier value, not with an empty one, so the test doesn't
  // depend on what the harness starts with.
  const auto before = h.core().api->token();

  auto a =
      h.call("desktop_app_set_token", {{"args", {{"token", token}, {"apiBase", api + "\\@evil.example"}}}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, kInvalid);
  // A missing field is reported as a plain string that names it, not as an object with a code and
  // a message.
  a = h.call("desktop_app_set_token", {{"args", {{"token", token}}}});
  EXPECT_EQ(a.value, "invalid args `args` for command `desktop_app_set_token`: missing field `apiBase`");
  EXPECT_EQ(h.core().api->token(), before);

  // Arguments may also come as an array in field order, here the token and then the base. The base
  // is stored without its trailing slash.
  a = h.call("desktop_app_set_token", {{"args", Json::array({token, api + "/"})}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(h.core().api->token(), token);
  EXPECT_EQ(h.core().api->base(), api);
}

TEST(PageCommands, OpenInBrowserAndLogFolder) {
  test::TempDir home;
  // HOME is changed before the harness is built and restored after it is gone, so the log folder
  // lies in the temporary directory throughout.
  test::ScopedEnv env("HOME", home.path().string());
  test::BridgeHarness h(test::without_service());
  auto a = h.call("desktop_open_in_browser", {{"args", {{"path", "/gatheries/a?b=1#c"}}}});
  EXPECT_EQ(a.text, "null");
  a = h.call("desktop_open_in_browser", {{"args", {{"path", "/gatheries/../x"}}}});
  EXPECT_EQ(a.text, kInvalid);
  a = h.call("desktop_app_open_log_folder");
  EXPECT_EQ(a.text, "null");
  const fs::path logs = home / "Library/Logs/Loomvault";
  EXPECT_TRUE(fs::is_directory(logs));
  // Three calls have been made before this, two of them for the browser, but "/gatheries/../x"
  // resolves to "/x" and was refused, so only two entries are recorded.
  EXPECT_EQ(h.app().fake_opener.opened,
            (std::vector<std::string>{config::web_app_origin() + "/gatheries/a?b=1#c", logs.string()}));

  h.app().fake_opener.succeed = false;
  a = h.call("desktop_open_in_browser", {{"args", {{"path", "/gatheries/a"}}}});
  EXPECT_EQ(a.text, R"({"code":"error","message":"Your browser couldn't be opened."})");
  a = h.call("desktop_app_open_log_folder");
  EXPECT_EQ(a.text, R"({"code":"error","message":"The log folder couldn't be opened."})");
}

TEST(PageCommands, FileSave) {
  test::TempDir dir;
  test::BridgeHarness h(test::without_service());
  // The dialog answers without an ending, and the file must still be written, and reported, as
  // "Design.pdf".
  h.app().fake_dialogs.file_answers.push_back(DialogAnswer::chosen(dir / "Design"));
  EXPECT_EQ(call_raw(h, "desktop_file_save", kPdf, "Design.pdf"),
            std::pair(true, std::string(R"({"name":"Design.pdf"})")));
  EXPECT_EQ(test::read_file(dir / "Design.pdf"), kPdf);

  // Cancelling is a success with a null name, so the page can tell it from a failed save.
  h.app().fake_dialogs.file_answers.push_back(DialogAnswer::cancel());
  EXPECT_EQ(call_raw(h, "desktop_file_save", kPdf, "Design.pdf"),
            std::pair(true, std::string(R"({"name":null})")));
  EXPECT_EQ(call_raw(h, "desktop_file_save", std::nullopt, "Design.pdf"),
            std::pair(false, std::string(kInvalid)));
  // An empty body is not the same as a missing one: the missing body is an invalid request, while
  // the empty one is answered as too big.
  EXPECT_EQ(
      call_raw(h, "desktop_file_save", "", "Design.pdf"),
      std::pair(false,
                std::string(R"({"code":"too_big","message":"That file is too big to save from here."})")));
  // The folder "missing" was never created, so this fails at the writing, after the dialog has
  // been answered.
  h.app().fake_dialogs.file_answers.push_back(DialogAnswer::chosen(dir / "missing" / "Design.pdf"));
  EXPECT_EQ(
      call_raw(h, "desktop_file_save", kPdf, "Design.pdf"),
      std::pair(
          false,
          std::string(
              R"({"code":"write_failed","message":"The file couldn't be saved there. Choose another folder and try again."})")));
  // Five saves were asked for but only three dialogs shown: the missing and the empty body are
  // refused before the user is asked anything.
  EXPECT_EQ(h.app().fake_dialogs.file_requests.size(), 3u);
}

TEST(PageCommands, FilePrint) {
  test::BridgeHarness h(test::without_service());
  // Nothing is queued for this call; the fake then reports a print that worked.
  EXPECT_EQ(call_raw(h, "desktop_file_print", kPdf, "Report.pdf"), std::pair(true, std::string("null")));
  h.app().fake_dialogs.print_outcomes.push_back(shell::PrintOutcome::busy);
  EXPECT_EQ(
      call_raw(h, "desktop_file_print", kPdf, "Report.pdf"),
      std::pair(
          false,
          std::string(
              R"({"code":"busy","message":"Finish with the window that's open in Loomvault, then try again."})")));
  h.app().fake_dialogs.print_outcomes.push_back(shell::PrintOutcome::failed);
  EXPECT_EQ(
      call_raw(h, "desktop_file_print", kPdf, "Report.pdf"),
      std::pair(
          false,
          std::string(
              R"({"code":"print_failed","message":"The Print window couldn't be opened. Download the file and print it from your computer."})")));
  // These eight bytes are the signature of a PNG image, which is refused because only PDF content
  // is printed here.
  EXPECT_EQ(call_raw(h, "desktop_file_print", std::string("\x89PNG\r\n\x1a\n", 8), "a.png"),
            std::pair(false, std::string(kInvalid)));
  // The good, the busy and the failed print each reached the dialogs; the image did not, so there
  // are three jobs and not four.
  EXPECT_EQ(h.app().fake_dialogs.print_jobs.size(), 3u);
}

TEST(PageCommands, Pickers) {
  test::TempDir dir;
  // The ending is in capitals to show that letter case doesn't matter, and ".zipx" counts as a ZIP
  // file too.
  const fs::path zip = dir.write("Archive.ZIPX", "PK");
  test::BridgeHarness h(test::without_service());
  // One answer for each of the five calls below, in their order: a folder, a cancelled folder
  // dialog, a ZIP file, a file of the wrong kind, and a dialog that gave no answer.
  h.app().fake_dialogs.file_answers = {DialogAnswer::chosen("/Volumes/Data/Designs"), DialogAnswer::cancel(),
                                       DialogAnswer::chosen(zip), DialogAnswer::chosen(dir / "notes.txt"),
                                       DialogAnswer::none()};
  EXPECT_EQ(h.call("desktop_import_choose_folder").text,
            R"({"path":"/Volumes/Data/Designs","name":"Designs"})");
  EXPECT_EQ(h.call("desktop_import_choose_folder").text, "null");
  EXPECT_EQ(h.call("desktop_import_choose_zip").text,
            Json({{"path", zip.string()}, {"name", "Archive.ZIPX"}}).dump());
  EXPECT_EQ(h.call("desktop_import_choose_zip").text,
            R"({"code":"invalid","message":"Choose a file that ends in .zip."})");
  // No answer at all is an error, unlike the cancelled dialog above, which gives null.
  EXPECT_EQ(h.call("desktop_import_choose_zip").text, kInvalid);
}

}  // namespace
}  // namespace lv::bridge

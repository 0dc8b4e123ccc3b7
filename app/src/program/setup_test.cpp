#include "program/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "base/problem.hpp"
#include "bridge/app_state.hpp"
#include "fake_app.hpp"
#include "import/import_core.hpp"
#include "temp_dir.hpp"

namespace lv {
namespace {

using namespace std::chrono_literals;

// The error text of a failed set-up step; empty when it did not fail with one.
std::string error_of(const std::expected<void, shell::BuildError>& r) {
  const auto* text = r ? nullptr : std::get_if<std::string>(&r.error());
  return text ? *text : "";
}

// Stops and awaits the work that the set-up step started (the update loop), as the program's
// quit does, before the application goes.
struct QuitAtEnd {
  shell::FakeApp& app;
  ~QuitAtEnd() {
    if (auto state = app.state().get<bridge::AppState>()) {
      EXPECT_TRUE(bridge::stop_all_work(*state, 10s));
    }
  }
};

// The set-up step hands its application to the process-wide problem slot, which keeps the first
// one it gets: give it one that outlives every test.
class Setup : public ::testing::Test {
 protected:
  void SetUp() override { problem_dialog_app().set(shell::process_fake_app()); }
};

TEST_F(Setup, PreparesEverythingInOrderAndWritesNoLog) {
  test::TempDir dir;
  shell::FakeApp app;
  QuitAtEnd quit{app};
  app.data_folder = dir / "data" / "example.loomvault.desktop";
  {
    auto guard = log::start_logging({dir / "logs"});
    ASSERT_TRUE(app_setup(app, {}));
  }
  EXPECT_TRUE(std::filesystem::exists(app.data_folder / "imports.sqlite3"));
  EXPECT_TRUE(app.state().get<ImportCore>());
  ASSERT_TRUE(app.menu_bar);
  EXPECT_EQ(app.menu_bar->submenus.size(), 5u);
  ASSERT_TRUE(app.menu_handler);
  EXPECT_EQ(app.requests, (std::vector<std::string>{"create splash", "create main"}));
  EXPECT_TRUE(app.windows.at("splash").visible);
  EXPECT_FALSE(app.windows.at("main").visible);
  // The fallback reveal waits 20 s.
  ASSERT_EQ(app.timers.size(), 1u);
  EXPECT_EQ(app.timers[0].delay, 20s);
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir / "logs")) all += test::read_file(e.path());
  EXPECT_EQ(all, "");

  // The menu handler is live: Reload runs in the hidden main window.
  app.requests.clear();
  app.menu_handler(app, "reload");
  EXPECT_EQ(app.requests, std::vector<std::string>{"eval main: location.reload()"});
}

TEST_F(Setup, FailuresEndTheStepWithTheirError) {
  test::TempDir dir;
  {
    shell::FakeApp app;
    app.data_folder = dir.write("blocker", "x") / "data";  // a file stands where the folder goes
    const auto r = error_of(app_setup(app, {}));
    EXPECT_TRUE(r.starts_with("cannot create the data folder")) << r;
    EXPECT_TRUE(app.windows.empty());
  }
  {
    shell::FakeApp app;
    app.data_folder = dir / "notdb";
    const auto garbage = std::string(4096, 'x');
    const auto file = dir.write("notdb/imports.sqlite3", garbage);
    const auto r = error_of(app_setup(app, {}));
    // The file is named, with the way out; it stays as it was.
    EXPECT_EQ(
        r,
        "cannot open the job store " + file.string() +
            ": file is not a database (code 26). Move that file aside to start with an empty import list.");
    EXPECT_EQ(test::read_file(file), garbage);
    EXPECT_TRUE(app.windows.empty());
  }
  {
    shell::FakeApp app;
    QuitAtEnd quit{app};
    app.data_folder = dir / "ok";
    app.create_failures["main"] = "no main";
    EXPECT_EQ(error_of(app_setup(app, {})), "no main");
    EXPECT_TRUE(app.has_window("splash"));  // what was made before stays
  }
}

TEST_F(Setup, AnotherInstanceHoldingTheDataFolderEndsTheStepBeforeTheJobStore) {
  test::TempDir dir;
  const auto data = dir / "data";
  // Not a job store: opening it would fail the step with an error.
  dir.write("data/imports.sqlite3", std::string(4096, 'x'));
  {
    auto other = lock_data_dir(data);
    ASSERT_TRUE(other);
    shell::FakeApp app;
    app.data_folder = data;
    const auto r = app_setup(app, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), shell::BuildError{shell::HandedOver{}});
    EXPECT_TRUE(app.windows.empty());
    EXPECT_FALSE(app.state().get<ImportCore>());
  }
  // Once the other one has gone the lock is free again, and a set-up holds it until its
  // application goes.
  std::filesystem::remove(data / "imports.sqlite3");
  {
    shell::FakeApp app;
    QuitAtEnd quit{app};
    app.data_folder = data;
    ASSERT_TRUE(app_setup(app, {}));
    EXPECT_FALSE(lock_data_dir(data));
  }
  EXPECT_TRUE(lock_data_dir(data));
}

TEST_F(Setup, WithoutADataFolderTheDataStaysInThisUsersPrivateTemporaryFolder) {
  test::TempDir tmp;
  test::ScopedEnv env("TMPDIR", tmp.path().string());
  // Another user could have made a shared folder first; it is never used.
  std::filesystem::create_directories(tmp / "loomvault");
  shell::FakeApp app;
  QuitAtEnd quit{app};
  app.data_folder.clear();
  ASSERT_TRUE(app_setup(app, {}));
  const auto own = tmp / ("loomvault-" + std::to_string(::geteuid())) / "loomvault";
  EXPECT_TRUE(std::filesystem::exists(own / "imports.sqlite3"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "loomvault" / "imports.sqlite3"));
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // A link in place of this user's folder is refused.
  test::TempDir tmp2;
  test::ScopedEnv env2("TMPDIR", tmp2.path().string());
  std::filesystem::create_directory_symlink(tmp / "loomvault",
                                            tmp2 / ("loomvault-" + std::to_string(::geteuid())));
  EXPECT_FALSE(fallback_data_dir());
}

TEST_F(Setup, ASecondLaunchUnminimisesAndFocusesMainOnly) {
  shell::FakeApp app;
  focus_main_window(app);
  EXPECT_TRUE(app.requests.empty());
  shell::WindowOptions o;
  o.label = "main";
  o.visible = false;
  ASSERT_TRUE(app.create_window(o));
  app.requests.clear();
  focus_main_window(app);
  EXPECT_EQ(app.requests, (std::vector<std::string>{"unminimize main", "focus main"}));
  EXPECT_FALSE(app.windows.at("main").visible);
}

}  // namespace
}  // namespace lv

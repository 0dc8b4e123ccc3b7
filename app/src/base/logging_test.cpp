#include "base/logging.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include "base/config.hpp"
#include "child_process.hpp"
#include "temp_dir.hpp"

namespace lv::log {
namespace {

using namespace std::chrono;

Micros at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int us) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + microseconds{us};
}

TEST(LogLine, TimestampForms) {
  EXPECT_EQ(format_timestamp(at(2025, 1, 31, 9, 15, 2, 123456)), "2025-01-31T09:15:02.123456Z");
  EXPECT_EQ(format_timestamp(at(2025, 1, 31, 0, 0, 0, 7)), "2025-01-31T00:00:00.000007Z");
  EXPECT_EQ(format_timestamp(at(12025, 3, 1, 1, 2, 3, 0)), "+12025-03-01T01:02:03.000000Z");
  EXPECT_EQ(format_timestamp(at(-1, 3, 1, 1, 2, 3, 0)), "-00001-03-01T01:02:03.000000Z");
  EXPECT_EQ(format_timestamp(std::nullopt), "<unknown time>");
}

TEST(LogLine, LevelsMessageAndFields) {
  const auto t = at(2025, 1, 31, 9, 15, 2, 123456);
  const Field fields[] = {field("code", "busy"), field("count", 3), field("ok", true),
                          debug_field("path", "a \"b\"")};
  EXPECT_EQ(format_line(t, Level::info, "import action failed", fields),
            "2025-01-31T09:15:02.123456Z  INFO import action failed code=busy count=3 ok=true path=\"a "
            "\\\"b\\\"\"\n");
  EXPECT_EQ(format_line(t, Level::warn, "m", {}), "2025-01-31T09:15:02.123456Z  WARN m\n");
  const Field err[] = {field("error", "no display")};
  EXPECT_EQ(format_line(t, Level::error, "the app could not start", err),
            "2025-01-31T09:15:02.123456Z ERROR the app could not start error=no display\n");
}

TEST(LogLine, ValuesCannotForgeLinesOrDriveTerminals) {
  const auto t = at(2025, 1, 31, 9, 15, 2, 0);
  struct Case {
    Field f;
    std::string written;
  };
  const Case cases[] = {
      {field("v", "a\nb\rc\td"), "v=a\\nb\\rc\td"},
      {field("v", "\x1b[31mred"), "v=\\x1b[31mred"},
      {field("v", "\x07\x08\x0c\x7f"), "v=\\x07\\x08\\x0c\\x7f"},
      {field("v", "\xc2\x85 next"), "v=\\u{85} next"},
      {field("v", "bad \xff byte"), "v=bad \xef\xbf\xbd byte"},
      {field("details", "line one\nline two"), "details=line one\nline two"},
      {debug_field("v", "a\nb\x1b\\"), "v=\"a\\nb\\u{1b}\\\\\""},
  };
  for (const auto& c : cases) {
    const Field fs[] = {c.f};
    EXPECT_EQ(format_line(t, Level::info, "m", fs), "2025-01-31T09:15:02.000000Z  INFO m " + c.written + "\n")
        << c.f.value;
  }
}

TEST(LogLine, AddressesLoseTheirQuery) {
  EXPECT_EQ(without_query("https://bucket.example/o/1?X-Amz-Signature=abc&t=2"),
            "https://bucket.example/o/1");
  EXPECT_EQ(without_query("https://h.example/p#frag?x"), "https://h.example/p");
  EXPECT_EQ(without_query("https://h.example/p"), "https://h.example/p");
}

TEST(LogDir, FromEnvironment) {
  const auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      const auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
  };
  EXPECT_EQ(log_dir(env({{"HOME", "/home/u"}, {"LOCALAPPDATA", "/l"}})), "/home/u/Library/Logs/Loomvault");
  EXPECT_EQ(log_dir(env({{"LOCALAPPDATA", "/l"}})),
            std::filesystem::path("/l") / config::identifier() / "logs");
  EXPECT_EQ(log_dir(env({})), std::filesystem::temp_directory_path() / config::identifier() / "logs");
}

TEST(LogFiles, NamedByUtcDay) {
  EXPECT_EQ(file_name_for(sys_days{2025y / 1 / 31}), "loomvault.2025-01-31.log");
}

TEST(LogFiles, PruneRemovesOldestByCreationNotByName) {
  test::TempDir dir;
  // Creation order differs from the order of the dates in the names.
  const char* names[] = {"loomvault.2025-01-09.log", "loomvault.2025-01-01.log", "loomvault.2025-01-05.log",
                         "loomvault.2025-01-02.log", "loomvault.2025-01-03.log", "loomvault.2025-01-04.log",
                         "loomvault.2025-01-06.log"};
  std::map<std::filesystem::path, FileTime> created;
  int n = 0;
  for (const char* name : names) created[dir.write(name, "x\n")] = FileTime{seconds{++n}};
  dir.write("other.log", "kept");
  dir.write("loomvault.txt", "kept");
  std::filesystem::create_directory(dir / "loomvault.dir.log");
  std::filesystem::create_symlink(dir / names[0], dir / "loomvault.link.log");

  const CreationTime fake = [&](const std::filesystem::path& p) -> std::optional<FileTime> {
    const auto it = created.find(p);
    return it == created.end() ? std::nullopt : std::optional(it->second);
  };
  prune_log_dir(dir.path(), kMaxFiles, fake);
  EXPECT_FALSE(std::filesystem::exists(dir / names[0]));  // created first, though not the oldest date
  for (int i = 1; i < 7; ++i) EXPECT_TRUE(std::filesystem::exists(dir / names[i])) << names[i];
  EXPECT_TRUE(std::filesystem::exists(dir / "other.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "loomvault.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "loomvault.dir.log"));

  // Six left: below the limit, nothing more goes.
  prune_log_dir(dir.path(), kMaxFiles, fake);
  for (int i = 1; i < 7; ++i) EXPECT_TRUE(std::filesystem::exists(dir / names[i]));
}

TEST(LogFiles, PruneUsesRealCreationTimes) {
  test::TempDir dir;
  for (int i = 0; i < 9; ++i) dir.write("loomvault." + std::to_string(i) + ".log", "x");
  prune_log_dir(dir.path(), kMaxFiles, file_creation_time);
  int left = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++left;
  EXPECT_EQ(left, 6);
}

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(LogWriter, WritesAppendsAndRotatesAtUtcMidnight) {
  test::TempDir dir;
  dir.write("loomvault.2025-01-31.log", "earlier line\n");
  std::atomic<std::int64_t> now_us{(at(2025, 1, 31, 23, 59, 59, 500000)).time_since_epoch().count()};
  {
    auto guard =
        start_logging({dir.path(), [&] { return system_clock::time_point{microseconds{now_us.load()}}; }});
    ASSERT_TRUE(guard);
    info("before midnight", {field("n", 1)});
    emit(Level::debug, "discarded");
    // The writer writes the first line before the clock passes midnight.
    flush(seconds(10));
    ASSERT_EQ(lines_of(dir / "loomvault.2025-01-31.log").size(), 2u);
    now_us = at(2025, 2, 1, 0, 0, 0, 1).time_since_epoch().count();
    warn("after midnight");
  }
  info("after the guard is gone");
  EXPECT_EQ(
      lines_of(dir / "loomvault.2025-01-31.log"),
      (std::vector<std::string>{"earlier line", "2025-01-31T23:59:59.500000Z  INFO before midnight n=1"}));
  EXPECT_EQ(lines_of(dir / "loomvault.2025-02-01.log"),
            (std::vector<std::string>{"2025-02-01T00:00:00.000001Z  WARN after midnight"}));
}

// A full disk fails every line: that is told once when the writes start failing, and again only
// after a line has been written since. The day's file is a link to /dev/full, where every write
// fails for want of space, on the first and the third day.
TEST(LogWriter, AFullDiskIsToldOnceUntilAWriteGoesThroughAgain) {
  test::TempDir dir;
  std::filesystem::create_symlink("/dev/full", dir / "loomvault.2025-01-31.log");
  std::filesystem::create_symlink("/dev/full", dir / "loomvault.2025-02-02.log");
  std::atomic<std::int64_t> now_us{at(2025, 1, 31, 12, 0, 0, 0).time_since_epoch().count()};
  const auto lines = [](int n) {
    for (int i = 0; i < n; ++i) info("line", {field("n", i)});
    flush(seconds(10));
  };
  ::testing::internal::CaptureStderr();
  {
    auto guard =
        start_logging({dir.path(), [&] { return system_clock::time_point{microseconds{now_us.load()}}; }});
    ASSERT_TRUE(guard);
    lines(200);
    const std::string first_day = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first_day, "log: write failed\n");
    ::testing::internal::CaptureStderr();
    now_us = at(2025, 2, 1, 12, 0, 0, 0).time_since_epoch().count();
    lines(3);
    now_us = at(2025, 2, 2, 12, 0, 0, 0).time_since_epoch().count();
    lines(50);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "log: write failed\n");
  EXPECT_EQ(lines_of(dir / "loomvault.2025-02-01.log").size(), 3u);
}

// The new day's file that cannot be opened (here a folder is in its way) is told once, and opening
// it, with the pruning before, is tried again at most once a minute; the lines go on into the
// previous day's file meanwhile. Once a day's file has been opened, a later failure is told again.
TEST(LogWriter, ANewDayFileThatCannotBeOpenedIsToldOnceAndTriedAgainOnceAMinute) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "loomvault.2025-02-01.log");
  std::filesystem::create_directories(dir / "loomvault.2025-02-03.log");
  const auto first_day = dir / "loomvault.2025-01-31.log";
  std::atomic<int> prunes{0};  // each pruning reads the first day's file's creation time once
  const CreationTime creation_time = [&](const std::filesystem::path& p) {
    if (p == first_day) ++prunes;
    return file_creation_time(p);
  };
  std::atomic<std::int64_t> now_us{at(2025, 1, 31, 12, 0, 0, 0).time_since_epoch().count()};
  const auto lines_at = [&](Micros t, int n) {
    now_us = t.time_since_epoch().count();
    for (int i = 0; i < n; ++i) info("line", {field("n", i)});
    flush(seconds(10));
  };
  ::testing::internal::CaptureStderr();
  {
    auto guard =
        start_logging({dir.path(), [&] { return system_clock::time_point{microseconds{now_us.load()}}; },
                       kQueueCapacity, creation_time});
    ASSERT_TRUE(guard);
    lines_at(at(2025, 1, 31, 12, 0, 0, 0), 1);
    lines_at(at(2025, 2, 1, 0, 0, 10, 0), 50);
    EXPECT_EQ(prunes, 1);
    lines_at(at(2025, 2, 1, 0, 1, 9, 999999), 5);
    EXPECT_EQ(prunes, 1);
    lines_at(at(2025, 2, 1, 0, 1, 10, 0), 5);
    EXPECT_EQ(prunes, 2);
    std::filesystem::remove(dir / "loomvault.2025-02-01.log");
    lines_at(at(2025, 2, 1, 0, 2, 9, 0), 1);  // not yet a minute since the last try
    lines_at(at(2025, 2, 1, 0, 2, 10, 0), 2);
    EXPECT_EQ(prunes, 3);
    lines_at(at(2025, 2, 3, 0, 0, 20, 0), 3);
    EXPECT_EQ(prunes, 4);
    lines_at(at(2025, 2, 3, 0, 0, 5, 0), 1);  // the clock set back past the last try: tried at once
    EXPECT_EQ(prunes, 5);
  }
  const std::string told = "log: cannot open the new day's file; writing on in the previous one\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), told + told);
  EXPECT_EQ(lines_of(first_day).size(), 62u);
  EXPECT_EQ(lines_of(dir / "loomvault.2025-02-01.log").size(), 6u);
}

// The lines written while the small disk below is full: every fiftieth, from n=149 on, is longer
// than a page of it.
bool is_long(int n) { return n % 50 == 49; }

void log_numbered(int n) {
  if (is_long(n))
    info("line", {field("n", n), field("pad", std::string(5000, 'x'))});
  else
    info("line", {field("n", n)});
}

std::string numbered_line(int n) {
  return "2025-01-31T12:00:00.000000Z  INFO line n=" + std::to_string(n) +
         (is_long(n) ? " pad=" + std::string(5000, 'x') : "");
}

const std::string kBeforeLine = "2025-01-31T12:00:00.000000Z  INFO before";
const std::string kOtherLine = "2025-01-31T12:00:00.000000Z  INFO the other instance's line";

struct FullDiskCase {
  const char* name;
  bool append_only = false;     // the day's file can only be appended to
  bool other_writer = false;    // a second writer appends its line just before the first short one
  bool fills_its_room = false;  // the day's file ends with a whole line at the end of its room
};

// A small disk in a child's private mounts, at `dir`/disk, filled up while the log writes: one line
// before; lines n=100 to 299 on the full disk; lines n=300 to 309 after space came back. The
// log's day file is copied to `dir`/written.log and what was said on stderr to `dir`/stderr.txt
// (by the other writer, to `dir`/other-stderr.txt).
int log_onto_a_disk_that_fills(const std::filesystem::path& dir, const FullDiskCase& c) {
  const auto disk = dir / "disk";
  const auto day_file = disk / "loomvault.2025-01-31.log";
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) return test::kCannotSetUp;
  if (c.append_only) {
    const int fd = ::open(day_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int flags = FS_APPEND_FL;
    if (fd < 0 || ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) return test::kCannotSetUp;
    ::close(fd);
  }
  if (c.fills_its_room) {
    // An earlier line that leaves room in the file's page for the line "before" and no more.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::ofstream(day_file) << std::string(page - kBeforeLine.size() - 2, 'e') << '\n';
  }
  const auto t0 = system_clock::time_point{at(2025, 1, 31, 12, 0, 0, 0).time_since_epoch()};
#ifdef LV_TEST_HOOKS
  // The other writer is a process of its own, as a second instance of the program is. It starts
  // logging when told through `go` and says through `done` that its line is written.
  int go[2] = {-1, -1}, done[2] = {-1, -1};
  pid_t other = -1;
  if (c.other_writer) {
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) return test::kCannotSetUp;
    other = ::fork();
    if (other < 0) return test::kCannotSetUp;
    if (other == 0) {
      ::close(go[1]);
      ::close(done[0]);
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) ::_exit(3);
      const int err =
          ::open((dir / "other-stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(3);
      {
        auto guard = start_logging({disk, [&] { return t0; }});
        if (!guard) ::_exit(4);
        info("the other instance's line");
      }
      ::_exit(::write(done[1], "d", 1) == 1 ? 0 : 5);
    }
    ::close(go[0]);
    ::close(done[1]);
    // Before the first long line is handed to the file, the other writer appends its line.
    log_hooks::before_line_write = [&, told = false](std::string_view written) mutable {
      if (told || !written.contains(" pad=")) return;
      told = true;
      char byte = 0;
      if (::write(go[1], "g", 1) != 1 || ::read(done[0], &byte, 1) != 1) std::abort();
    };
  }
#endif
  const int err = ::open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) return test::kCannotSetUp;
  {
    auto guard = start_logging({disk, [&] { return t0; }});
    if (!guard) return 1;
    info("before");
    flush(seconds(10));
    {
      std::ofstream filler(disk / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), block.size()).flush()) {
      }
    }
    for (int n = 100; n < 300; ++n) log_numbered(n);
    flush(seconds(10));
    std::filesystem::remove(disk / "filler");
    for (int n = 300; n < 310; ++n) log_numbered(n);
  }
#ifdef LV_TEST_HOOKS
  if (c.other_writer) {
    log_hooks::before_line_write = nullptr;
    ::close(go[1]);  // an other writer never told to start ends
    int status = 0;
    if (::waitpid(other, &status, 0) != other || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 6;
  }
#endif
  std::error_code ec;
  std::filesystem::copy_file(day_file, dir / "written.log", ec);
  return ec ? 2 : 0;
}

// What log_onto_a_disk_that_fills left in `dir`: the lines that found room, the other writer's
// line, the part left of the next line, the others lost, then the ten written after space returned.
void expect_what_the_full_disk_kept(const std::filesystem::path& dir, const FullDiskCase& c) {
  EXPECT_EQ(test::read_file(dir / "stderr.txt"), "log: write failed\n");
  if (c.other_writer) {
    EXPECT_EQ(test::read_file(dir / "other-stderr.txt"), "");  // its line went through
  }
  ASSERT_TRUE(test::read_file(dir / "written.log").ends_with('\n'));
  const auto lines = lines_of(dir / "written.log");
  std::size_t i = c.fills_its_room ? 1 : 0;
  ASSERT_GT(lines.size(), i);
  EXPECT_EQ(lines[i++], kBeforeLine);
  int n = 100;
  while (i < lines.size() && lines[i] == numbered_line(n)) ++i, ++n;
  ASSERT_LT(n, 300);
  if (c.other_writer) {
    ASSERT_LT(i, lines.size());
    EXPECT_EQ(lines[i++], kOtherLine);
  }
  if (!c.fills_its_room) {
    ASSERT_LT(i, lines.size());
    const std::string& part = lines[i++];
    const std::string cut = numbered_line(n);
    EXPECT_TRUE(!part.empty() && part.size() < cut.size() && cut.starts_with(part)) << part.substr(0, 80);
  }
  ASSERT_EQ(lines.size(), i + 10);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(lines[i + k], numbered_line(300 + k));
}

// Nothing a writer has written is taken back, as another writer's lines may follow it: what a full
// disk let through of a line stays, and the line after it starts on a line of its own. A failed
// write that wrote nothing leaves no empty line. The failures are told once, and the lines written
// after space returns are all in the file.
TEST(LogWriter, APartOfALineAFullDiskLeftStaysAndTheNextLineStartsOnItsOwn) {
  const FullDiskCase cases[] = {
      {"a file whose end can be cut back"},
      {"a file that can only be appended to", true},
#ifdef LV_TEST_HOOKS
      {"a second writer on the same file", false, true},
#endif
      {"a file whose room ends with a whole line", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::filesystem::create_directory(dir / "disk");
    const int status = test::in_child(true, [&] { return log_onto_a_disk_that_fills(dir.path(), c); });
    if (status == test::kCannotSetUp) GTEST_SKIP() << "no (append-only file on a) tmpfs can be made here";
    EXPECT_EQ(status, 0);
    if (status == 0) expect_what_the_full_disk_kept(dir.path(), c);
  }
}

// How a day's file may end when the writer opens it, and whether it ends inside a line.
struct FileEnd {
  const char* name;
  std::string before;
  bool cut;
};
const FileEnd kFileEnds[] = {
    {"cut inside a character", "2025-01-30T10:00:00.000000Z  INFO copy path=/home/ann/Caf\xc3", true},
    {"cut after a whole character", "2025-01-30T10:00:00.000000Z  INFO co", true},
    {"cut after a carriage return", "a line\r", true},
    {"empty", "", false},
    {"ending with a line feed", "a whole line\n", false},
    {"a line feed alone", "\n", false},
};

// Logs one line on the first day and one on the next, each day's file there before, as `end` left
// it; the day's file is opened at the start and at the change of day.
void log_two_days_onto(const test::TempDir& dir, const FileEnd& end) {
  dir.write("loomvault.2025-01-31.log", end.before);
  dir.write("loomvault.2025-02-01.log", end.before);
  std::atomic<std::int64_t> now_us{at(2025, 1, 31, 12, 0, 0, 0).time_since_epoch().count()};
  auto guard =
      start_logging({dir.path(), [&] { return system_clock::time_point{microseconds{now_us.load()}}; }});
  ASSERT_TRUE(guard);
  info("first day");
  flush(seconds(10));
  now_us = at(2025, 2, 1, 0, 0, 1, 0).time_since_epoch().count();
  info("next day");
}

// What log_two_days_onto left: each day's file as `end` left it, then `gap`, then its line.
void expect_two_days_after(const test::TempDir& dir, const FileEnd& end, std::string_view gap) {
  EXPECT_EQ(test::read_file(dir / "loomvault.2025-01-31.log"),
            end.before + std::string(gap) + "2025-01-31T12:00:00.000000Z  INFO first day\n");
  EXPECT_EQ(test::read_file(dir / "loomvault.2025-02-01.log"),
            end.before + std::string(gap) + "2025-02-01T00:00:01.000000Z  INFO next day\n");
}

// A run killed, or a disk filled, in the middle of a line leaves the day's file ending inside it:
// the line written next starts with a line feed, so that it is not glued onto the cut one, at the
// start and at a change of day. A file that is empty or ends with a line feed gets no empty line.
TEST(LogWriter, ALineAfterACutOneInTheDaysFileStartsOnItsOwn) {
  for (const auto& end : kFileEnds) {
    SCOPED_TRACE(end.name);
    test::TempDir dir;
    log_two_days_onto(dir, end);
    expect_two_days_after(dir, end, end.cut ? "\n" : "");
  }
}

// A day's file that the writer may write to but not read: whether it ends inside a line cannot be
// told, so a file that is not empty is taken to, and the line starts with a line feed (at worst an
// empty line, never a glued one).
TEST(LogWriter, ADaysFileThatCannotBeReadIsTakenToEndInsideALine) {
  for (const auto& end : kFileEnds) {
    SCOPED_TRACE(end.name);
    test::TempDir dir;
    const int status = test::in_child(false, [&] {
      if (!test::drop_file_access_override()) return test::kCannotSetUp;
      const auto unreadable = [&](const char* name) {
        const auto p = dir.write(name, end.before);
        return ::chmod(p.c_str(), 0200) == 0 && ::open(p.c_str(), O_RDONLY | O_CLOEXEC) < 0 &&
               errno == EACCES;
      };
      if (!unreadable("loomvault.2025-01-31.log") || !unreadable("loomvault.2025-02-01.log"))
        return test::kCannotSetUp;
      log_two_days_onto(dir, end);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (status == test::kCannotSetUp) GTEST_SKIP() << "file permissions cannot be made to hold here";
    ASSERT_EQ(status, 0);
    for (const char* name : {"loomvault.2025-01-31.log", "loomvault.2025-02-01.log"})
      ASSERT_EQ(::chmod((dir / name).c_str(), 0600), 0);  // for this process to read, root or not
    expect_two_days_after(dir, end, end.before.empty() ? "" : "\n");
  }
}

#ifdef LV_TEST_HOOKS
// What happens to the day's file just before the writer hands it line n (the writer's check of the
// file's end, where one is due, comes first): another writer appends `other` (a second instance of
// the program, which may be killed inside a line), then the file may grow by `room` more bytes
// (-1: as much as it likes).
struct Before {
  std::string other;
  long room = -1;
};

std::string writer_line(int n) {
  return "2025-01-31T12:00:00.000000Z  INFO line n=" + std::to_string(n) + "\n";
}

// After a line of ours failed or went short, whether the file ends inside a line is read off the
// file again at the next line: another writer may have cut a line there, or ended ours, meanwhile.
TEST(LogWriter, AfterAWriteThatFailedOrWentShortTheFilesEndIsReadAgain) {
  struct Case {
    const char* name;
    std::vector<Before> before;  // lines 0 to 3
    std::string expected;
  };
  const std::string l0 = writer_line(0), l1 = writer_line(1), l2 = writer_line(2), l3 = writer_line(3);
  const Case cases[] = {
      {"ours failed, then another writer was killed inside a line",
       {{}, {"2025-01-31T12:00:00.000000Z  INFO the other's cut li", 0}, {}, {}},
       l0 + "2025-01-31T12:00:00.000000Z  INFO the other's cut li\n" + l2 + l3},
      {"ours went short, then another writer ended it with its own line",
       {{}, {"", 9}, {"\n2025-01-31T12:00:00.000000Z  INFO the other's line\n", 0}, {}},
       l0 + l1.substr(0, 9) + "\n2025-01-31T12:00:00.000000Z  INFO the other's line\n" + l3},
      {"ours went short", {{}, {"", 9}, {}, {}}, l0 + l1.substr(0, 9) + "\n" + l2 + l3},
      {"ours failed", {{}, {"", 0}, {}, {}}, l0 + l2 + l3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto day_file = dir / "loomvault.2025-01-31.log";
    const int status = test::in_child(false, [&] {
      std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
      const auto limit = [](rlim_t bytes) {
        const rlimit l{bytes, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &l) != 0) std::abort();
      };
      log_hooks::before_line_write = [&](std::string_view written) {
        const Before& b =
            c.before.at(static_cast<std::size_t>(written[written.size() - 2] - '0'));  // "n=K\n"
        limit(RLIM_INFINITY);
        std::ofstream(day_file, std::ios::app | std::ios::binary) << b.other;
        if (b.room >= 0) limit(std::filesystem::file_size(day_file) + static_cast<rlim_t>(b.room));
      };
      ::testing::internal::CaptureStderr();
      {
        const auto t0 = system_clock::time_point{at(2025, 1, 31, 12, 0, 0, 0).time_since_epoch()};
        auto guard = start_logging({dir.path(), [&] { return t0; }});
        if (!guard) return 2;
        for (int n = 0; n < 4; ++n) {
          info("line", {field("n", n)});
          flush(seconds(10));
        }
      }
      log_hooks::before_line_write = nullptr;
      return ::testing::internal::GetCapturedStderr() == "log: write failed\n" ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::read_file(day_file), c.expected);
  }
}
#endif

TEST(LogWriter, DropsLinesWhenTheQueueIsFullWithoutWaiting) {
  test::TempDir dir;
  const auto test_thread = std::this_thread::get_id();
  std::atomic<bool> writer_waiting{false}, release{false};
  const auto t0 = system_clock::time_point{at(2025, 1, 31, 12, 0, 0, 0).time_since_epoch()};
  {
    // The writer thread reads the clock before each line: hold it there while the queue fills.
    auto guard = start_logging({dir.path(),
                                [&] {
                                  if (std::this_thread::get_id() != test_thread) {
                                    writer_waiting = true;
                                    while (!release) std::this_thread::yield();
                                  }
                                  return t0;
                                },
                                2});
    ASSERT_TRUE(guard);
    info("one");
    while (!writer_waiting) std::this_thread::yield();
    info("two");
    info("three");
    info("four");  // the queue holds two lines: dropped
    release = true;
  }
  EXPECT_EQ(lines_of(dir / "loomvault.2025-01-31.log"),
            (std::vector<std::string>{"2025-01-31T12:00:00.000000Z  INFO one",
                                      "2025-01-31T12:00:00.000000Z  INFO two",
                                      "2025-01-31T12:00:00.000000Z  INFO three"}));
}

TEST(LogWriter, ALineWhoseWritingThrowsIsLostAndTheWriterGoesOn) {
  test::TempDir dir;
  const auto test_thread = std::this_thread::get_id();
  std::atomic<int> writer_reads{0};
  const auto t0 = system_clock::time_point{at(2025, 1, 31, 12, 0, 0, 0).time_since_epoch()};
  {
    // The writer thread reads the clock before each line: the first reading throws.
    auto guard = start_logging({dir.path(), [&] {
                                  if (std::this_thread::get_id() != test_thread && writer_reads++ == 0)
                                    throw std::runtime_error("no clock");
                                  return t0;
                                }});
    ASSERT_TRUE(guard);
    info("lost");
    flush(seconds(10));
    info("kept");
  }
  EXPECT_EQ(lines_of(dir / "loomvault.2025-01-31.log"),
            (std::vector<std::string>{"2025-01-31T12:00:00.000000Z  INFO kept"}));
}

// Eight old logs in `folder`, and a creation-time reader that swaps the oldest for a folder that
// is not empty as it reads it, so that pruning fails to delete it.
CreationTime old_logs_one_undeletable(const std::filesystem::path& folder) {
  for (int i = 1; i <= 8; ++i) {
    std::ofstream(folder / ("loomvault.2024-12-0" + std::to_string(i) + ".log")) << "old\n";
  }
  return [folder](const std::filesystem::path& p) -> std::optional<FileTime> {
    const auto name = p.filename().string();
    if (name == "loomvault.2024-12-01.log") {
      std::filesystem::remove(p);
      std::filesystem::create_directories(p / "inside");
    }
    return FileTime{seconds{name[19] - '0'}};
  };
}

// Pruning tells nothing on stderr: the log's start says once that there is no log, and a file it
// could not delete while the log works is told in the log.
TEST(LogFiles, PruningSaysNothingAndTheLogTellsWhatItCouldNotDelete) {
  test::TempDir dir;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(prune_log_dir(dir / "missing", kMaxFiles, file_creation_time).empty());
  const auto creation_time = old_logs_one_undeletable(dir.path());
  const auto t0 = system_clock::time_point{at(2025, 1, 31, 12, 0, 0, 0).time_since_epoch()};
  {
    auto guard = start_logging({dir.path(), [&] { return t0; }, kQueueCapacity, creation_time});
    ASSERT_TRUE(guard);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(
      lines_of(dir / "loomvault.2025-01-31.log"),
      (std::vector<std::string>{"2025-01-31T12:00:00.000000Z  WARN cannot delete an old log file=" +
                                (dir / "loomvault.2024-12-01.log").string() + " error=Directory not empty"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "loomvault.2024-12-02.log"));  // the others went
  EXPECT_TRUE(std::filesystem::exists(dir / "loomvault.2024-12-03.log"));
}

TEST(LogWriter, OffWhenTheFolderOrTheFileCannotBeHadAndSaysSoOnce) {
  test::TempDir dir;
  dir.write("blocker", "a file where the folder should be");
  const auto t0 = system_clock::time_point{at(2025, 1, 31, 12, 0, 0, 0).time_since_epoch()};
  // A folder in the way of the day's file.
  std::filesystem::create_directories(dir / "taken" / "loomvault.2025-01-31.log");
  // The same, with old logs to prune, one of which cannot be deleted.
  std::filesystem::create_directories(dir / "crowded" / "loomvault.2025-01-31.log");
  const auto crowded_creation_time = old_logs_one_undeletable(dir / "crowded");
  struct Case {
    std::filesystem::path folder;
    std::string cause;
    CreationTime creation_time = file_creation_time;
  };
  const Case cases[] = {{dir / "blocker" / "logs", "Not a directory"},
                        {dir / "taken", "Is a directory"},
                        {dir / "crowded", "Is a directory", crowded_creation_time}};
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(start_logging({c.folder, [&] { return t0; }, kQueueCapacity, c.creation_time}));
    info("goes nowhere");  // must not crash
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "loomvault: cannot write logs to " +
                                                            c.folder.string() + ": " + c.cause +
                                                            "; running without a log\n");
  }
}

}  // namespace
}  // namespace lv::log

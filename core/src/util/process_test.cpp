/*
 * Runs small system programs through system_runner and checks what comes back: streams, exit
 * status, environment, input, capture limit and the two kinds of failure. It needs a Unix system
 * with these tools at the given paths.
 */
#include "util/process.hpp"

#include <gtest/gtest.h>

namespace lv::process {
namespace {

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
  auto r = system_runner()->run({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_FALSE(r->success());
}

TEST(Process, RunsWithTheCLocaleAndArgumentsUntouched) {
  // The "sh" after the script becomes $0 and the last argument $1. Its space, semicolon and $(x)
  // come back unchanged only if no shell parses the argument list.
  auto r = system_runner()->run({"/bin/sh", "-c", "printf '%s|%s' \"$LC_ALL\" \"$1\"", "sh", "a b;$(x)"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "C|a b;$(x)");
}

TEST(Process, GivesStandardInputOrNone) {
  Options with;
  with.input = std::string(300000, 'x');  // more than a pipe holds
  auto r = system_runner()->run({"/usr/bin/wc", "-c"}, with);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "300000\n");
  auto none = system_runner()->run({"/bin/cat"});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->out, "");
  EXPECT_TRUE(none->success());
}

TEST(Process, BoundsTheCaptureAndReadsToTheEnd) {
  Options small;
  small.max_capture = 10;
  // The output is far larger than a pipe holds, so "done" appears only if reading goes on after
  // the ten bytes kept.
  auto r = system_runner()->run({"/bin/sh", "-c", "head -c 1000000 /dev/zero; echo done >&2"}, small);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.size(), 10u);
  EXPECT_EQ(r->err, "done\n");
  EXPECT_TRUE(r->success());
}

TEST(Process, AProgramThatCannotStartIsAStartError) {
  auto r = system_runner()->run({"/nonexistent/tool", "x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error, std::make_error_code(std::errc::no_such_file_or_directory));
  // Here the shell did start, so its death by signal is a Result and not a StartError.
  auto killed = system_runner()->run({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->signal, 9);
  EXPECT_FALSE(killed->success());
}

}  // namespace
}  // namespace lv::process

/*
 * Checks any_case_pattern both as exact text and through GTK's own filter matching, so a pattern
 * that reads well but matches wrongly still fails.
 */
#include "shell/gtk_services.hpp"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

namespace lv::shell {
namespace {

bool filter_matches(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  // Tells GTK which fields are filled in; patterns are matched against the display name.
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

TEST(AnyCasePattern, FiltersMatchEveryLetterCase) {
  EXPECT_EQ(any_case_pattern("zip"), "*.[zZ][iI][pP]");
  EXPECT_EQ(any_case_pattern("3d"), "*.3[dD]");

  // A new filter has a floating reference; sinking it gives the test one to release.
  GtkFileFilter* filter = g_object_ref_sink(gtk_file_filter_new());
  gtk_file_filter_add_pattern(filter, any_case_pattern("zip").c_str());
  gtk_file_filter_add_pattern(filter, any_case_pattern("pdf").c_str());
  for (const char* yes : {"a.zip", "B.ZIP", "c.Zip", "A.PDF"})
    EXPECT_TRUE(filter_matches(filter, yes)) << yes;
  for (const char* no : {"a.zipx", "zip", "a.txt", "a.pdf.txt"})
    EXPECT_FALSE(filter_matches(filter, no)) << no;
  g_object_unref(filter);
}

}  // namespace
}  // namespace lv::shell

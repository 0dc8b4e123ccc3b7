#include "scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "child_process.hpp"
#include "openat2_filter.hpp"
#include "temp_dir.hpp"
#include "util/fatal.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "zip.hpp"
#include "zip_builder.hpp"

namespace lv {
namespace {

namespace fs = std::filesystem;
using test::in_child;
using test::kCannotSetUp;
using test::kOpenat2Modes;
using test::openat2_mode;
using test::refuse_openat2;
using test::TempDir;
using test::ZipBuilder;
using test::ZipMethod;
using ::testing::ElementsAre;

std::string sha256_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// Collects progress reports from any thread.
struct Reports {
  std::mutex lock;
  std::vector<ScanProgress> all;
  std::function<void(const ScanProgress&)> also;

  ScanProgressFn fn() {
    return [this](const ScanProgress& p) {
      {
        std::lock_guard g(lock);
        all.push_back(p);
      }
      if (also) also(p);
    };
  }
  std::vector<ScanProgress> of(ScanPhase phase) {
    std::vector<ScanProgress> out;
    for (const auto& p : all)
      if (p.phase == phase) out.push_back(p);
    return out;
  }
};

std::map<std::string, const ScannedFile*> by_path(const ScanResult& r) {
  std::map<std::string, const ScannedFile*> out;
  for (const auto& f : r.files) out[f.rel_path] = &f;
  return out;
}

// What a scan gave, in one line.
std::string summary(const std::expected<ScanResult, ScanError>& r) {
  if (!r) return std::string(r.error().text());
  std::string out = std::to_string(r->files.size()) + " files";
  for (const auto& [key, count] : r->skipped) out += ", " + key + ": " + std::to_string(count);
  return out;
}

// Whether a scan found `count` files, each holding its own relative path, hashed them all and
// left out only what `skipped` counts. For a child process: it tells what the scan gave on its
// error output.
bool each_file_holds_its_path(const std::expected<ScanResult, ScanError>& r, std::size_t count,
                              const SkipMap& skipped = {}) {
  if (r && r->skipped == skipped && r->files.size() == count &&
      std::ranges::all_of(r->files, [](const ScannedFile& f) { return f.sha256 == sha256_of(f.rel_path); }))
    return true;
  std::fprintf(stderr, "%s\n", summary(r).c_str());
  return false;
}

TEST(ScanSource, FolderWithArchivesSystemFilesAndLinks) {
  TempDir tmp;
  const auto root = tmp / "My Folder";
  TempDir work;
  const std::string inner = ZipBuilder().add("x.pes", "nested-x").bytes();
  test::write_bytes(root / "designs/rose.pes", "rose");
  test::write_bytes(root / "designs/deep/tulip.DST", "tulip");
  test::write_bytes(root / "notes.txt", "hello");
  test::write_bytes(root / "setup.EXE", "MZ");
  test::write_bytes(root / "README", "read me");
  test::write_bytes(root / "photo.psd", "p1");
  test::write_bytes(root / "art/photo.psd", "p2");
  test::write_bytes(root / ".DS_Store", "x");
  test::write_bytes(root / "__MACOSX/designs/._rose.pes", "x");
  test::write_bytes(root / "case/A.pes", "upper");
  test::write_bytes(root / "case/a.PES", "lower");
  ZipBuilder().add("y.jef", "zip-y").add("b.zip", inner).write(root / "sub/a.zip");
  fs::create_symlink(root / "designs/rose.pes", root / "link.pes");
  fs::create_directory_symlink(root / "designs", root / "linked-folder");
  fs::create_symlink(root / "sub/a.zip", root / "linked.zip");

  std::atomic<bool> stop{false};
  Reports reports;
  const auto r = scan_source(root, work.path(), 3, stop, reports.fn());
  ASSERT_TRUE(r.has_value()) << r.error().text();

  EXPECT_EQ(r->root_name, "My Folder");
  EXPECT_EQ(r->skipped,
            (SkipMap{{"executable", 1}, {"psd", 2}, {"same_name", 1}, {"system", 2}, {"unknown", 1}}));
  const auto files = by_path(*r);
  ASSERT_EQ(files.size(), 6u);
  EXPECT_TRUE(files.contains("case/A.pes") != files.contains("case/a.PES"));  // the one met first wins

  const auto* rose = files.at("designs/rose.pes");
  EXPECT_EQ(rose->sha256, sha256_of("rose"));
  EXPECT_EQ(rose->size, 4u);
  EXPECT_EQ(rose->origin, FileOrigin(FromFile{root / "designs/rose.pes"}));
  EXPECT_EQ(files.at("designs/deep/tulip.DST")->sha256, sha256_of("tulip"));

  const auto* x = files.at("sub/a.zip/b.zip/x.pes");
  EXPECT_EQ(x->sha256, sha256_of("nested-x"));
  EXPECT_EQ(x->origin, FileOrigin(FromZip{root / "sub/a.zip", "b.zip.d/x.pes"}));
  EXPECT_EQ(test::read_file(zip_extract_dir(work.path(), root / "sub/a.zip") / "b.zip.d/x.pes"), "nested-x");
  EXPECT_EQ(files.at("sub/a.zip/y.jef")->size, 5u);

  std::uint64_t total = 0;
  for (const auto& f : r->files) total += f.size;
  EXPECT_EQ(r->total_bytes, total);
  EXPECT_EQ(total, 4u + 5u + 5u + 5u + 8u + 5u);

  // Finding reports after every classified file, checking after every hashed one, then one final report.
  const auto finding = reports.of(ScanPhase::finding);
  ASSERT_FALSE(finding.empty());
  EXPECT_EQ(finding.back().count, 6u);
  EXPECT_EQ(reports.of(ScanPhase::checking).size(), 6u);
  ASSERT_EQ(reports.of(ScanPhase::finished).size(), 1u);
  EXPECT_EQ(reports.all.back(), (ScanProgress{6, total, 6, ScanPhase::finished}));
}

TEST(ScanSource, EmptyFolderGivesOneFinishedReport) {
  TempDir root, work;
  std::atomic<bool> stop{false};
  Reports reports;
  const auto r = scan_source(root.path(), work.path(), 2, stop, reports.fn());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->files.empty());
  EXPECT_TRUE(r->skipped.empty());
  EXPECT_EQ(r->total_bytes, 0u);
  EXPECT_THAT(reports.all, ElementsAre(ScanProgress{0, 0, 0, ScanPhase::finished}));
}

TEST(ScanSource, ZipRootKeepsArchiveOrderWhateverTheHashingOrder) {
  TempDir tmp, work;
  ZipBuilder zip;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back("d" + std::to_string(i) + ".pes");
    zip.add(names.back(), "design " + std::to_string(i), i % 2 ? ZipMethod::stored : ZipMethod::deflate);
  }
  const auto archive = zip.write(tmp / "Spring.Designs.ZIP");
  std::atomic<bool> stop{false};
  const auto r = scan_source(archive, work.path(), 4, stop, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->root_name, "Spring.Designs");
  ASSERT_EQ(r->files.size(), 40u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(r->files[i].rel_path, names[i]);
    EXPECT_EQ(r->files[i].origin, FileOrigin(FromZip{archive, names[i]}));
    EXPECT_EQ(r->files[i].sha256, sha256_of("design " + std::to_string(i)));
  }
}

// Files that change between finding and hashing: the stored size is what was hashed, and a file
// that is gone is counted as unreadable instead of vanishing.
TEST(ScanSource, FilesChangedBeforeHashing) {
  TempDir tmp, work;
  const auto archive = ZipBuilder()
                           .add("gone.pes", "gone")
                           .add("grown.pes", "grown")
                           .add("kept.pes", "kept")
                           .add("piped.pes", "piped")
                           .write(tmp / "s.zip");
  const auto dir = zip_extract_dir(work.path(), archive);
  std::atomic<bool> stop{false};
  Reports reports;
  reports.also = [&](const ScanProgress& p) {
    if (p.phase != ScanPhase::finding) return;
    fs::remove(dir / "gone.pes");
    std::ofstream(dir / "grown.pes", std::ios::app) << " and grown";
    // Replaced by a pipe that nobody writes: reading it would never end.
    if (fs::remove(dir / "piped.pes")) {
      ASSERT_EQ(::mkfifo((dir / "piped.pes").c_str(), 0600), 0);
    }
  };
  const auto r = scan_source(archive, work.path(), 2, stop, reports.fn());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->skipped, (SkipMap{{"unreadable", 2}}));
  ASSERT_EQ(r->files.size(), 2u);
  EXPECT_EQ(r->files[0].rel_path, "grown.pes");
  EXPECT_EQ(r->files[0].size, 15u);
  EXPECT_EQ(r->files[0].sha256, sha256_of("grown and grown"));
  EXPECT_EQ(r->total_bytes, 15u + 4u);
  // Progress counts what was found.
  EXPECT_EQ(reports.all.back(), (ScanProgress{4, 18, 4, ScanPhase::finished}));
}

TEST(ScanSource, StopFlag) {
  TempDir tmp, work;
  for (int i = 0; i < 5; ++i) tmp.write("f" + std::to_string(i) + ".pes", "x");

  std::atomic<bool> stop{true};
  auto r = scan_source(tmp.path(), work.path(), 2, stop, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ScanError::Kind::stopped);
  EXPECT_EQ(r.error().text(), "the scan was stopped");

  // Set while hashing: the worker finishes its file and the scan ends without a final report.
  stop = false;
  Reports reports;
  reports.also = [&](const ScanProgress& p) {
    if (p.phase == ScanPhase::checking) stop = true;
  };
  r = scan_source(tmp.path(), work.path(), 1, stop, reports.fn());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ScanError::Kind::stopped);
  EXPECT_EQ(reports.of(ScanPhase::checking).size(), 1u);
  EXPECT_TRUE(reports.of(ScanPhase::finished).empty());

  // Set while walking folders whose entries are still being looked at by the hashing threads.
  TempDir tree;
  for (int d = 0; d < 4; ++d)
    for (int i = 0; i < 100; ++i)
      tree.write("d" + std::to_string(d) + "/f" + std::to_string(i) + ".pes", "x");
  stop = false;
  Reports walking;
  walking.also = [&](const ScanProgress& p) {
    if (p.phase == ScanPhase::finding && p.count == 3) stop = true;
  };
  r = scan_source(tree.path(), work.path(), 4, stop, walking.fn());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ScanError::Kind::stopped);
  EXPECT_EQ(walking.of(ScanPhase::finding).size(), 3u);
}

TEST(ScanSource, AFailedCheckWhileHashingEndsTheScanOnItsOwnThread) {
  TempDir tmp, work;
  for (int i = 0; i < 200; ++i) tmp.write("f" + std::to_string(i) + ".pes", std::string(4096, 'x'));
  std::atomic<bool> stop{false};
  Reports reports;
  reports.also = [&](const ScanProgress& p) {
    if (p.phase == ScanPhase::checking) fatal("a check failed on purpose");
  };
  // Checking reports come from the hashing threads as well as from this one: wherever the check
  // fails, it is this thread's scan that ends by it.
  FatalScope scope;
  try {
    (void)scan_source(tmp.path(), work.path(), 4, stop, reports.fn());
    ADD_FAILURE() << "the scan ended normally";
  } catch (const FatalCheck& check) {
    EXPECT_EQ(check.message, "a check failed on purpose");
  }
}

// A large archive being extracted when the flag is set: the extraction ends in the middle of a
// member and leaves nothing of it behind. The second member's file is a pipe made beforehand, so
// the extraction waits there until this thread, which reads the pipe, has set the flag.
TEST(ScanSource, StopFlagEndsTheExtractionOfALargeArchive) {
  TempDir tmp, work;
  test::ZipBuilder builder;
  for (int i = 0; i < 64; ++i)
    builder.add("m" + std::to_string(i) + ".pes",
                test::incompressible_bytes(256 * 1024, static_cast<std::uint32_t>(i)),
                test::ZipMethod::stored);
  const auto archive = builder.write(tmp / "big.zip");
  const fs::path dir = zip_extract_dir(work.path(), archive);
  fs::create_directories(dir);
  const fs::path pipe = dir / "m1.pes";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  std::atomic<bool> stop{false};
  std::expected<ScanResult, ScanError> r = std::unexpected(ScanError{});
  std::thread scanner([&] {
    r = scan_source(archive, work.path(), 1, stop, nullptr);
    // Had the extraction never opened the pipe, this ends the wait for it below.
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  // Returns once the extraction has opened the pipe to write the second member into it.
  const int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
  stop = true;
  if (fd >= 0) {
    std::vector<char> buffer(64 * 1024);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  scanner.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ScanError::Kind::stopped);
  // The first member whole, and nothing of the second.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ElementsAre("m0.pes"));
  EXPECT_EQ(fs::file_size(dir / "m0.pes"), 256u * 1024u);
}

TEST(ScanSource, RootThatCannotBeListed) {
  TempDir tmp, work;
  std::atomic<bool> stop{false};
  const fs::path roots[] = {tmp / "missing", tmp.write("plain.pes", "x")};
  for (const auto& root : roots) {
    const auto r = scan_source(root, work.path(), 2, stop, nullptr);
    ASSERT_FALSE(r.has_value()) << root;
    EXPECT_EQ(r.error().kind, ScanError::Kind::unopenable);
    EXPECT_TRUE(r.error().system) << root;
    EXPECT_EQ(r.error().text(), "that folder couldn't be opened");
  }
  // A root that is a link to a folder is followed; one written with a slash or "." after it is
  // the folder.
  tmp.write("real/a.pes", "a");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  const std::pair<fs::path, std::string> folders[] = {
      {tmp / "link", "link"}, {(tmp / "real").native() + "/", "real"}, {tmp / "real/.", "real"}};
  for (const auto& [root, name] : folders) {
    const auto r = scan_source(root, work.path(), 2, stop, nullptr);
    ASSERT_TRUE(r.has_value()) << root;
    EXPECT_EQ(r->skipped, SkipMap{}) << root;
    ASSERT_EQ(r->files.size(), 1u) << root;
    EXPECT_EQ(r->files[0].sha256, sha256_of("a")) << root;
    EXPECT_EQ(r->root_name, name);
  }
}

// The system reads a path only up to a NUL: a root holding one would be read as another path,
// and every folder below it would open that one again, without end.
TEST(ScanSource, RootWithANulIsRefused) {
  TempDir tmp, work;
  tmp.write("designs/a.pes", "a");
  tmp.write("designs/sub/b.pes", "b");
  ZipBuilder().add("x.pes", "x").write(tmp / "set.zip");
  const auto with_nul = [](const fs::path& p, std::string_view tail) {
    return fs::path(p.native() + std::string(1, '\0') + std::string(tail));
  };
  const fs::path roots[] = {
      with_nul(tmp / "designs", "/etc"),    // a folder, then more after the NUL
      with_nul(tmp / "designs", ""),        // a NUL at the end
      with_nul(tmp / "set.zip", ".zip"),    // a ZIP file, and still a ZIP name after the NUL
      with_nul(tmp / "set.zip", "/x.zip"),  // a ZIP file read as a folder
  };
  for (const auto& root : roots) {
    std::atomic<bool> stop{false};
    Reports reports;
    reports.also = [&](const ScanProgress& p) {
      if (p.count > 20) stop = true;  // the walk goes round in circles: end it
    };
    const auto r = scan_source(root, work.path(), 2, stop, reports.fn());
    if (r.has_value()) {
      ADD_FAILURE() << "scanned " << r->files.size() << " files from " << root;
      continue;
    }
    EXPECT_EQ(r.error().kind, ScanError::Kind::unopenable) << root;
    EXPECT_EQ(r.error().system, std::errc::invalid_argument) << root;
    EXPECT_EQ(r.error().text(), "that folder couldn't be opened");
    EXPECT_TRUE(reports.all.empty()) << root;
  }
}

// The descriptors this process has open; the most there can be when none is left to count them.
std::size_t open_fds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return std::numeric_limits<std::size_t>::max();
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Lowers the number of descriptors this process may open, for the life of the object.
class FdLimit {
 public:
  explicit FdLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~FdLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  FdLimit(const FdLimit&) = delete;
  FdLimit& operator=(const FdLimit&) = delete;

 private:
  rlimit saved_{};
};

// The files below `dir` in the order a walk meets them: each folder in the order the system
// lists it, depth first.
void walk_order(const fs::path& dir, const std::string& rel, std::vector<std::string>& out) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_directory()) {
      walk_order(e.path(), rel + name + "/", out);
    } else {
      out.push_back(rel + name);
    }
  }
}

// A tree far deeper than the descriptors the process may open is scanned whole and in walk
// order: the folders the walk holds open do not grow with the depth.
TEST(ScanSource, DeepTreeWithFewDescriptors) {
  TempDir root, work;
  constexpr int kDepth = 300;
  std::string rel;
  for (int d = 0; d < kDepth; ++d) {
    // Beside every folder on the way down, another with a file: the walk comes back to each level
    // whose "d" is listed before its "e".
    root.write(rel + "e" + std::to_string(d) + "/s.pes", std::to_string(d));
    rel += "d/";
  }
  for (int i = 0; i < 300; ++i) root.write(rel + "f" + std::to_string(i) + ".pes", std::to_string(i));
  std::vector<std::string> expected;
  walk_order(root.path(), "", expected);
  ASSERT_EQ(expected.size(), 600u);

  // Where openat2 is refused, each hashing thread also keeps the deepest few folders of the last
  // file it opened.
  for (const int error : {0, ENOSYS}) {
    for (const unsigned threads : {2u, 4u}) {  // without and with the metadata read ahead
      const int status = in_child(false, [&] {
        if (!refuse_openat2(error)) return kCannotSetUp;
        std::atomic<bool> stop{false};
        const std::size_t before = open_fds();
        std::size_t most = 0;
        Reports reports;
        reports.also = [&](const ScanProgress& p) {
          if (p.phase == ScanPhase::finding) most = std::max(most, open_fds());  // on the walking thread
        };
        std::expected<ScanResult, ScanError> r;
        {
          FdLimit limit(before + 32);
          r = scan_source(root.path(), work.path(), threads, stop, reports.fn());
        }
        std::vector<std::string> got;
        if (r)
          for (const auto& f : r->files) got.push_back(f.rel_path);
        // The walk's folders, a file being hashed on each thread (and its folders), and the count.
        const std::size_t allowed = before + 20 + (error == 0 ? 0 : 3 * threads);
        if (r && r->skipped.empty() && got == expected && most <= allowed) return 0;
        std::fprintf(stderr, "%s, %zu in walk order, %zu descriptors over %zu\n", summary(r).c_str(),
                     static_cast<std::size_t>(std::ranges::mismatch(got, expected).in1 - got.begin()),
                     most - before, allowed - before);
        return 1;
      });
      if (status == kCannotSetUp) GTEST_SKIP() << "no seccomp filter can be set here";
      EXPECT_EQ(status, 0) << openat2_mode(error) << ", " << threads << " threads";
    }
  }
}

// A folder below `base` whose path is `length` bytes long, made of folders of long names.
fs::path folder_of_path_length(const fs::path& base, std::size_t length) {
  fs::path dir = base;
  while (dir.native().size() < length) {
    // A slash and a name; the last name takes what is left, of at least one byte.
    const std::size_t left = length - dir.native().size();
    dir /= std::string(left <= 201 ? left - 1 : std::min<std::size_t>(200, left - 3), 'p');
    fs::create_directory(dir);
  }
  return dir;
}

// The import opens a file by its full path, which the system takes only if it fits in PATH_MAX
// bytes with its NUL. Below a root of a long path, a file whose full path is one byte longer is
// not offered, though its path below the root is short, and counts as unreadable; the file beside
// it, whose full path just fits, is.
TEST(ScanSource, FileWhoseFullPathIsTooLongForTheSystemIsNotOffered) {
  TempDir tmp, work;
  const std::string fits = "a.pes", over = "ab.pes";
  const fs::path root = folder_of_path_length(tmp.path(), PATH_MAX - 1 - 1 - fits.size());
  const UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  for (const std::string& name : {fits, over}) {
    const UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), name.data(), name.size()), static_cast<ssize_t>(name.size()));
  }
  // TempDir removes by paths, and the system takes no path to this one: the test removes it.
  struct RemoveOver {
    int dir;
    ~RemoveOver() { ::unlinkat(dir, "ab.pes", 0); }
  } remove_over{dir.get()};
  // What the import meets: the system opens the one by its path and refuses the other.
  ASSERT_TRUE(UniqueFd(::open((root / fits).c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_FALSE(UniqueFd(::open((root / over).c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_EQ(errno, ENAMETOOLONG);

  for (const int error : {0, EPERM}) {  // below the root with openat2, and without it
    const int status = in_child(false, [&] {
      if (!refuse_openat2(error)) return kCannotSetUp;
      std::atomic<bool> stop{false};
      const auto r = scan_source(root, work.path(), 2, stop, nullptr);
      if (r && r->skipped == SkipMap{{"unreadable", 1}} && r->files.size() == 1 &&
          r->files[0].rel_path == fits && r->files[0].sha256 == sha256_of(fits) &&
          r->files[0].origin == FileOrigin(FromFile{root / fits}))
        return 0;
      std::fprintf(stderr, "%s\n", summary(r).c_str());
      return 1;
    });
    if (status == kCannotSetUp) GTEST_SKIP() << "no seccomp filter can be set here";
    EXPECT_EQ(status, 0) << openat2_mode(error);
  }
}

// A folder the walk closed while it was far below, and opens again by name when it comes back to
// it, must be the folder it listed. Here, while the walk is at the bottom of one of A's two deep
// folders, A is moved away, a new A made, and the folder being walked moved into it under the
// other one's name: the walk does not go through it a second time, and the other folder counts
// as unreadable, as if it were gone.
TEST(ScanSource, FolderReplacedWhileTheWalkIsFarBelowIsNotWalkedAgain) {
  const std::string chain = "c1/c2/c3/c4/c5/c6/c7/c8/c9/";  // deeper than the folders kept open
  constexpr std::size_t kFiles = 5;
  for (const unsigned threads : {2u, 4u}) {  // without and with the metadata read ahead
    TempDir root, moved, work;
    for (const std::string sub : {"x", "y"})
      for (std::size_t i = 0; i < kFiles; ++i)
        root.write("A/" + sub + "/" + chain + "f" + std::to_string(i) + ".pes", sub);
    std::vector<std::string> order;
    walk_order(root.path(), "", order);
    const std::string first = order.front().substr(2, 1);  // the one of A's folders walked first
    const std::string second = first == "x" ? "y" : "x";
    std::atomic<bool> stop{false};
    Reports reports;
    reports.also = [&](const ScanProgress& p) {
      if (p.phase != ScanPhase::finding || p.count != 1) return;
      fs::rename(root / "A", moved / "A");
      fs::create_directory(root / "A");
      fs::rename(moved / "A" / first, root / "A" / second);
    };
    const auto r = scan_source(root.path(), work.path(), threads, stop, reports.fn());
    ASSERT_TRUE(r.has_value()) << threads;
    for (const auto& f : r->files) ADD_FAILURE() << f.rel_path << " with " << threads << " threads";
    // The first folder's files, no longer where they were found, and the second folder.
    EXPECT_EQ(r->skipped, (SkipMap{{"unreadable", kFiles + 1}})) << threads;
  }
}

// A mount inside the tree is no folder put in the place of another: the walk, which closes the
// mount points while it is far below them and opens them again by name, walks them whole. The scan
// runs in a child process with mounts of its own: a tmpfs, back to which the walk comes for its
// second deep folder, and a bind mount, through which it comes back to a folder below it.
TEST(ScanSource, MountsInsideTheTreeAreWalkedWhole) {
  TempDir root, other, work;
  const std::string chain = "c1/c2/c3/c4/c5/c6/c7/c8/c9/";  // deeper than the folders kept open
  // A file in `dir` and one at the bottom of each of two deep folders below `dir`/`sub`, each
  // holding its path below the root, `rel` being `dir`'s.
  const auto fill = [&](const fs::path& dir, const std::string& rel, const std::string& sub) {
    test::write_bytes(dir / "top.pes", rel + "top.pes");
    for (const std::string deep : {"x/", "y/"})
      test::write_bytes(dir / (sub + deep + chain + "f.pes"), rel + sub + deep + chain + "f.pes");
  };
  const fs::path tmpfs = root / "a/b/c/t", bind = root / "a/b/c/m";
  fs::create_directories(tmpfs);
  fs::create_directories(bind);
  fill(other.path(), "a/b/c/m/", "u/");
  const int status = in_child(true, [&] {
    if (::mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, nullptr) != 0 ||
        ::mount(other.path().c_str(), bind.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return kCannotSetUp;
    fill(tmpfs, "a/b/c/t/", "");
    std::atomic<bool> stop{false};
    return each_file_holds_its_path(scan_source(root.path(), work.path(), 4, stop, nullptr), 6) ? 0 : 1;
  });
  if (status == kCannotSetUp) GTEST_SKIP() << "no mounts can be made here";
  EXPECT_EQ(status, 0) << "the scan did not hash every file";
}

#ifdef LV_TEST_HOOKS
// A gate that one thread opens and others wait at. A wait gives up after a long while, so a
// seam that is never reached fails the test instead of hanging it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard g(lock_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool wait() {
    std::unique_lock g(lock_);
    return opened_.wait_for(g, std::chrono::seconds(30), [&] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A hashing thread that has read a run of folder entries ahead of the walk wakes the walk after
// marking it read; the walk may by then be done with that folder, and must not have freed what
// the wake-up goes through. The seams force that order: the walk waits until a hashing thread has
// marked the first folder's run read, and that thread wakes the walk only once the walk has gone
// on to the next folder, done with the first.
TEST(ScanSource, MetadataReadAheadOutlivesItsWakeUp) {
  TempDir tmp, work;
  for (int d = 0; d < 3; ++d) tmp.write("d" + std::to_string(d) + "/a.pes", std::to_string(d));
  Gate taken, passed;
  int offered = 0;  // the walking thread's own
  scan_hooks::after_metadata_offered = [&] {
    ++offered;
    if (offered == 1) {
      EXPECT_TRUE(taken.wait()) << "no hashing thread took the run";
    } else if (offered == 2) {
      passed.open();  // the first folder is done with
    }
  };
  std::atomic<int> wakes{0};
  scan_hooks::before_metadata_wake = [&](const std::atomic<std::uint32_t>& wake) {
    if (wakes++ == 0) {
      taken.open();
      EXPECT_TRUE(passed.wait()) << "the walk did not go on to the next folder";
    }
    (void)wake.load();  // as the wake-up reads it: AddressSanitizer tells if its memory was freed
  };
  std::atomic<bool> stop{false};
  auto r = scan_source(tmp.path(), work.path(), 4, stop, {});  // 4: the metadata is read ahead
  scan_hooks::before_metadata_wake = nullptr;
  scan_hooks::after_metadata_offered = nullptr;
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->files.size(), 3u);
  EXPECT_EQ(offered, 3);
  EXPECT_GT(wakes.load(), 0);
}
#endif

// A folder replaced by a link after its parent was listed is not followed, neither by the walk
// nor by the hashing of a file found in it before.
TEST(ScanSource, FolderSwappedForALinkIsNotFollowed) {
  TempDir root, elsewhere, moved, work;
  elsewhere.write("other.pes", "other");
  elsewhere.write("in.pes", "outside");  // where the file found reads through the link
  constexpr int kFolders = 10;
  for (int i = 0; i < kFolders; ++i) root.write("s" + std::to_string(i) + "/in.pes", "in");
  std::atomic<bool> stop{false};
  Reports reports;
  bool swapped = false;
  reports.also = [&](const ScanProgress& p) {
    if (p.phase != ScanPhase::finding || swapped) return;
    swapped = true;
    // One folder is being walked; the others were listed but are not opened yet.
    for (int i = 0; i < kFolders; ++i) {
      const std::string name = "s" + std::to_string(i);
      fs::rename(root / name, moved / name);
      fs::create_directory_symlink(elsewhere.path(), root / name);
    }
  };
  const auto r = scan_source(root.path(), work.path(), 4, stop, reports.fn());
  ASSERT_TRUE(r.has_value());
  // Nothing from the links' target; the folders not opened yet, and the file found before the
  // swap (reached now only through a link), count as unreadable.
  for (const auto& f : r->files)
    ADD_FAILURE() << f.rel_path << (f.sha256 == sha256_of("outside") ? ": the file outside the root" : "");
  EXPECT_EQ(r->skipped, (SkipMap{{"unreadable", kFolders}}));
}

// A ZIP file the walk found is read from the folder the walk holds open, following no link: a
// ZIP put in its place as a link to one outside, or its folder swapped for a link to a folder
// outside holding another, is not read. The swaps come once the walk has opened the folder and
// found a file in it before the ZIP.
TEST(ScanSource, ZipFoundByTheWalkIsReadWhereTheWalkFoundIt) {
  enum class Swap { folder, zip };
  for (const Swap swap : {Swap::folder, Swap::zip}) {
    TempDir tmp, outside, work;
    const fs::path root = tmp / "designs";
    ZipBuilder().add("m.pes", "e/z.zip/m.pes").write(root / "e/z.zip");
    ZipBuilder().add("m.pes", "outside").write(outside / "e/z.zip");
    // Files beside the ZIP until the folder lists one before it.
    std::vector<std::string> order;
    for (int i = 0; order.empty() || order.front() == "e/z.zip"; ++i) {
      ASSERT_LT(i, 50) << "the folder lists the ZIP first";
      const std::string rel = "e/p" + std::to_string(i) + ".pes";
      tmp.write("designs/" + rel, rel);
      outside.write(rel, "outside");
      order.clear();
      walk_order(root, "", order);
    }
    const auto zip_at = static_cast<std::size_t>(std::ranges::find(order, "e/z.zip") - order.begin());
    const std::size_t others = order.size() - 1;
    bool swapped = false;
    Reports reports;
    reports.also = [&](const ScanProgress& p) {
      if (p.phase != ScanPhase::finding || p.count != zip_at || swapped) return;
      swapped = true;
      if (swap == Swap::folder) {
        fs::rename(root / "e", tmp / "e");
        fs::create_directory_symlink(outside / "e", root / "e");
      } else {
        fs::rename(root / "e/z.zip", tmp / "z.zip");
        fs::create_symlink(outside / "e/z.zip", root / "e/z.zip");
      }
    };
    std::atomic<bool> stop{false};
    const auto r = scan_source(root, work.path(), 2, stop, reports.fn());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(swapped);
    for (const auto& f : r->files)
      EXPECT_EQ(f.sha256, sha256_of(f.rel_path))
          << f.rel_path << (f.sha256 == sha256_of("outside") ? " from outside" : "");
    if (swap == Swap::folder) {
      // The ZIP is read from the folder the walk opened; the files beside it, opened below the
      // root, are now behind a link.
      EXPECT_EQ(summary(r), "1 files, unreadable: " + std::to_string(others));
    } else {
      EXPECT_EQ(summary(r), std::to_string(others) + " files, damaged_zip: 1");
    }
  }
}

// Whichever way the files are opened, every file is hashed, and none is reached through a link:
// neither through a folder swapped for a link to a folder outside after the walk found its file,
// nor through the chosen folder itself swapped for such a link (the scan goes on below the folder
// it opened). The swaps come after the walk found every file and before any is hashed.
TEST(ScanSource, FilesAreReachedBelowTheRootFollowingNoLink) {
  enum class Swap { none, folder, root };
  const struct {
    Swap swap;
    std::size_t files;  // found and hashed, each holding its own path
    std::size_t unreadable;
  } rows[] = {
      {Swap::none, 3, 0},
      {Swap::folder, 2, 1},  // the file found in the folder swapped
      {Swap::root, 3, 0},
  };
  for (const int error : kOpenat2Modes) {
    for (const auto& row : rows) {
      TempDir tmp, outside, work;
      const fs::path root = tmp / "designs";
      for (const char* rel : {"b.pes", "d/a.pes"}) {
        tmp.write(std::string("designs/") + rel, rel);  // each holds its own path
        outside.write(rel, "outside");
      }
      ZipBuilder().add("m.pes", "z.zip/m.pes").write(root / "z.zip");
      const int status = in_child(false, [&] {
        if (!refuse_openat2(error)) return kCannotSetUp;
        bool swapped = false;
        Reports reports;
        reports.also = [&](const ScanProgress& p) {
          // Every file found: the few found are handed over to be hashed only once the walk ends.
          if (p.phase != ScanPhase::finding || p.count != 3 || swapped) return;
          swapped = true;
          if (row.swap == Swap::folder) {
            fs::rename(root / "d", tmp / "d");
            fs::create_directory_symlink(outside / "d", root / "d");
          } else if (row.swap == Swap::root) {
            fs::rename(root, tmp / "moved");
            fs::create_directory_symlink(outside.path(), root);
          }
        };
        std::atomic<bool> stop{false};
        const auto r = scan_source(root, work.path(), 2, stop, reports.fn());
        const SkipMap skipped = row.unreadable == 0 ? SkipMap{} : SkipMap{{"unreadable", row.unreadable}};
        if (each_file_holds_its_path(r, row.files, skipped) && swapped) return 0;
        if (!swapped) std::fprintf(stderr, "the swap was not made\n");
        if (r)
          for (const auto& f : r->files)
            if (f.sha256 == sha256_of("outside"))
              std::fprintf(stderr, "%s: the file outside\n", f.rel_path.c_str());
        return 1;
      });
      if (status == kCannotSetUp) GTEST_SKIP() << "no seccomp filter can be set here";
      EXPECT_EQ(status, 0) << openat2_mode(error) << ", swap " << static_cast<int>(row.swap);
    }
  }
}

// A file its own permissions keep closed counts as unreadable: where openat2 opens files below the
// root, a file it refuses is not tried again by its path. Here the root is moved away during the
// walk and another folder put at its path, holding a readable file of the same name, which a try
// by the path would hash. The scan runs in a child process without the capabilities that let
// root read any file.
TEST(ScanSource, FileThatCannotBeOpenedForItsPermissionsCountsUnreadable) {
  TempDir tmp, work;
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!UniqueFd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, tmp.path().c_str(), &how, sizeof how))))
    GTEST_SKIP() << "openat2 is refused here: the files are opened by their paths";
  const fs::path root = tmp / "designs";
  tmp.write("designs/ok.pes", "ok.pes");
  fs::permissions(tmp.write("designs/locked.pes", "locked"), fs::perms::none);
  const int status = in_child(false, [&] {
    if (!test::drop_file_access_override()) return kCannotSetUp;
    if (UniqueFd(::open((root / "locked.pes").c_str(), O_RDONLY | O_CLOEXEC)) || errno != EACCES)
      return kCannotSetUp;
    bool moved = false;
    Reports reports;
    reports.also = [&](const ScanProgress& p) {  // before any file is hashed
      if (p.phase != ScanPhase::finding || moved) return;
      moved = true;
      fs::rename(root, tmp / "moved");
      tmp.write("designs/locked.pes", "elsewhere");
    };
    std::atomic<bool> stop{false};
    const auto r = scan_source(root, work.path(), 2, stop, reports.fn());
    if (moved && r && r->skipped == SkipMap{{"unreadable", 1}} && r->files.size() == 1 &&
        r->files[0].sha256 == sha256_of("ok.pes"))
      return 0;
    std::fprintf(stderr, "%s\n", summary(r).c_str());
    return 1;
  });
  if (status == kCannotSetUp)
    GTEST_SKIP() << "no process without the right to read any file can be made here";
  EXPECT_EQ(status, 0);
}

TEST(ScanSource, FolderThatCannotBeListedCountsOnce) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  TempDir root, work;
  root.write("ok.pes", "ok");
  root.write("locked/a.pes", "a");
  root.write("locked/inner/b.pes", "b");
  fs::permissions(root / "locked", fs::perms::none);
  std::atomic<bool> stop{false};
  const auto r = scan_source(root.path(), work.path(), 2, stop, nullptr);
  fs::permissions(root / "locked", fs::perms::owner_all);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->skipped, (SkipMap{{"unreadable", 1}}));
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->files[0].rel_path, "ok.pes");
}

// Enough files for the case-folded name set to grow several times: the results keep the order in
// which the walk met the files (each folder in the order the system lists it, depth first), and
// of two names that differ only in case the one met first is kept.
TEST(ScanSource, ManyFilesKeepTheWalkOrder) {
  TempDir root, work;
  for (int d = 0; d < 3; ++d)
    for (int i = 0; i < 200; ++i) {
      const std::string dir = "d" + std::to_string(d) + "/";
      root.write(dir + "F" + std::to_string(i) + ".pes", std::to_string(i));
      if (i % 50 == 0) root.write(dir + "f" + std::to_string(i) + ".PES", "twin");
    }
  std::vector<std::string> expected;
  std::set<std::string> folded;
  std::size_t twins = 0;
  const std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& dir,
                                                                            const std::string& rel) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (e.is_directory()) {
        walk(e.path(), rel + name + "/");
      } else if (folded.insert(utf8::to_lower(rel + name)).second) {
        expected.push_back(rel + name);
      } else {
        ++twins;
      }
    }
  };
  walk(root.path(), "");
  ASSERT_EQ(twins, 12u);

  std::atomic<bool> stop{false};
  const auto r = scan_source(root.path(), work.path(), 4, stop, nullptr);
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> got;
  for (const auto& f : r->files) got.push_back(f.rel_path);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(r->skipped, (SkipMap{{"same_name", twins}}));
  for (const auto& f : r->files) ASSERT_EQ(f.origin, FileOrigin(FromFile{root / f.rel_path}));
}

// The hashing threads follow the CPUs this process may run on, not the CPUs the machine has.
TEST(ScanThreads, FollowTheCpusThisProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  std::vector<std::pair<std::size_t, unsigned>> cases = {
      {1, 2u}, {cpus.size(), std::clamp<unsigned>(cpus.size(), 2, 8)}};
  if (cpus.size() >= 3) cases.emplace_back(3, 3u);
  for (const auto& [allowed, threads] : cases) {
    unsigned got = 0;
    std::thread([&, allowed = allowed] {  // the affinity of this thread only
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) == 0) got = scan_threads_for_this_process();
    })
        .join();
    EXPECT_EQ(got, threads) << allowed << " CPUs";
  }
}

// Elements stay where they were put while the list grows, and come out in order across blocks.
TEST(BlockList, KeepsElementsInPlaceAndInOrder) {
  struct Big {
    std::array<char, 300 * 1024> pad{};
    std::string text;
  };
  static_assert(BlockList<Big>::kPerBlock == 3);
  BlockList<Big> list;
  std::vector<const Big*> where;
  for (int i = 0; i < 10; ++i) where.push_back(&list.emplace_back(Big{{}, std::string(40, char('a' + i))}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(list.front().text, std::string(40, char('a' + i)));
    list.pop_front();
  }
  for (int i = 10; i < 20; ++i) list.emplace_back(Big{{}, std::string(40, char('a' + i))});
  ASSERT_EQ(list.size(), 16u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(&list[i], where[i + 4]);
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].text, std::string(40, char('a' + 4 + i)));
  while (!list.empty()) list.pop_front();
  EXPECT_EQ(list.emplace_back(Big{{}, "again"}).text, "again");
  EXPECT_EQ(list.size(), 1u);
}

TEST(ClassifyFile, Table) {
  const std::string name255 = std::string(251, 'n') + ".pes";
  struct Case {
    std::string rel_path;
    std::uint64_t size;
    std::string key;  // empty: accepted
  };
  const Case cases[] = {
      {"a.pes", 0, ""},
      {"dir/Big.PES", kMaxFileBytes, ""},
      {"dir/bigger.pes", kMaxFileBytes + 1, "too_large"},
      {"photo.psd", 1, "psd"},
      {"Photo.PSD", 1, "psd"},
      {"setup.EXE", 1, "executable"},
      {"run.sh", 1, "executable"},
      {"README", 1, "unknown"},
      {".pes", 1, "unknown"},
      {name255, 1, ""},
      {"n" + name255, 1, "long_name"},
      {std::string(256, 'd') + "/a.pes", 1, "long_name"},
      {std::string(300, 'x') + ".psd", 1, "psd"},  // the type test comes first
      {"a\tb.pes", 1, "long_name"},
      {"a\x7f.pes", 1, "long_name"},
      {"a\xC2\x85.pes", 1, "long_name"},  // U+0085
      {"caf\xC3\xA9.pes", 1, ""},
  };
  for (const auto& c : cases) {
    ScanState state;
    classify_file(state, c.rel_path, "/disk", c.size, FromFile{"/disk"});
    if (c.key.empty()) {
      EXPECT_TRUE(state.skipped.empty()) << c.rel_path;
      ASSERT_EQ(state.files.size(), 1u) << c.rel_path;
      EXPECT_EQ(state.files[0].size, c.size);
    } else {
      EXPECT_EQ(state.skipped, (SkipMap{{c.key, 1}})) << c.rel_path;
      EXPECT_TRUE(state.files.empty()) << c.rel_path;
    }
  }
}

TEST(ClassifyFile, SameNameIgnoresUnicodeCase) {
  ScanState state;
  for (const char* rel : {"X/A.pes", "x/a.pes", "\xC3\x84.pes" /* Ä */, "\xC3\xA4.pes" /* ä */, "x/b.pes"})
    classify_file(state, rel, rel, 1, FromFile{rel});
  EXPECT_EQ(state.skipped, (SkipMap{{"same_name", 2}}));
  ASSERT_EQ(state.files.size(), 3u);
  EXPECT_EQ(state.files[0].rel_path, "X/A.pes");
  EXPECT_EQ(state.files[1].rel_path, "\xC3\x84.pes");
}

TEST(SkippedTexts, OnePerKeyInKeyOrder) {
  const SkipMap skipped = {{"damaged_zip", 2},   {"deep_zip", 1}, {"executable", 3}, {"long_name", 1},
                           {"protected_zip", 1}, {"psd", 12},     {"same_name", 4},  {"system", 9},
                           {"too_large", 1},     {"unknown", 2},  {"unreadable", 1}};
  EXPECT_THAT(skipped_texts(skipped),
              ElementsAre("2 ZIP files it couldn't open", "1 ZIP files inside too many other ZIP files",
                          "3 programs", "1 with very long names", "1 ZIP files with a password", "12 .psd",
                          "4 listed twice", "1 too big to add", "2 with no file type", "1 it couldn't read"));
  EXPECT_TRUE(skipped_texts({{"system", 3}}).empty());
}

TEST(RootName, Table) {
  TempDir tmp;
  tmp.write("a.b.zip", "");
  fs::create_directory(tmp / "set.zip");
  const std::pair<fs::path, std::string> cases[] = {
      {"/", "My designs"},          {"", "My designs"},
      {"/x/..", "My designs"},      {"/x/Designs", "Designs"},
      {"/x/Designs/", "Designs"},   {"/x/Designs/.", "Designs"},
      {"/x/\xFF", "\xEF\xBF\xBD"},  {tmp / "a.b.zip", "a.b"},
      {tmp / "set.zip", "set.zip"},  // a folder keeps its whole name
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(root_name_of(path), name) << path;
}

}  // namespace
}  // namespace lv

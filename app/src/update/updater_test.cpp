/*
 * Runs the updater against a real HTTPS server on the loopback address, with packages built and
 * signed on the spot and an installation laid out in a temporary directory. Each test makes a
 * Fixture, sets the server's handler to the answers it wants, and calls the updater as the program
 * would. The expected error texts are compared word for word, so rewording a message in the
 * updater means changing it here too. Time limits are shortened where a test has to wait for one
 * to run out.
 */
#include "update/updater.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <thread>

#include "minisign_signer.hpp"
#include "tar_builder.hpp"
#include "temp_dir.hpp"
#include "test_authority.hpp"
#include "util/base64.hpp"

// Cases below name only the fields that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lv::update {
namespace {

namespace fs = std::filesystem;

// One gzip'd tar holding the program.
std::string program_package(std::string_view script) {
  return test::make_tar({{.name = "loomvault", .data = std::string(script)}});
}

// An HTTPS server on 127.0.0.1 whose answers the test sets.
class UpdateServer {
 public:
  // Looked up anew for each request, so a test can set it after the server has started, but must
  // do so before the first request.
  std::function<void(const httplib::Request&, httplib::Response&)> handler;

  // A client that hangs up early is part of several tests, and writing to its closed socket would
  // end the whole process if SIGPIPE were not ignored. The port is bound before the thread starts,
  // so url() is right as soon as the constructor returns.
  UpdateServer() {
    ::signal(SIGPIPE, SIG_IGN);
    auto cert = authority_.issue();
    server_ = std::make_unique<httplib::SSLServer>(cert.cert.get(), cert.key.get());
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handler(req, res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind() return; without it join() would wait forever, and a thread
  // still joinable when destroyed would end the process.
  ~UpdateServer() {
    server_->stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  const std::string& ca_pem() const { return authority_.ca_pem(); }

 private:
  test::TestAuthority authority_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// An installation with version 1.1.1 in place and the current link pointing at it. dir is declared
// before root, which is built from its path.
struct Fixture {
  test::TempDir dir;
  test::MinisignSigner key;
  UpdateServer server;
  InstallRoot root{dir.path() / "app", "loomvault"};
  std::string package = program_package("#!/bin/sh\necho new\n");

  Fixture() {
    dir.write("app/versions/1.1.1/loomvault", "old");
    // The target is relative to the link's own directory; the tests read it back in this form.
    fs::create_directory_symlink("versions/1.1.1", root.current_link());
  }

  // The size is a parameter of its own so that a test can announce a length the package does not
  // have.
  std::string manifest(std::string_view version, std::uint64_t size, const std::string& signature) const {
    return "{\"version\":\"" + std::string(version) + "\",\"platforms\":{\"" + platform_key() +
           "\":{\"url\":\"" + server.url("/pkg") + "\",\"size\":" + std::to_string(size) +
           ",\"signature\":\"" + base64::encode(signature) + "\"}}}";
  }

  // The signed version stays required, as UpdaterSettings has it by default, so a package passes
  // only if its signature's comment names the version. With installable false, install_root keeps
  // its default error. Both create() results are dereferenced unchecked, as the fixture's settings
  // are meant to succeed.
  std::shared_ptr<LinuxUpdater> updater(
      bool installable = true, std::chrono::milliseconds read_timeout = std::chrono::seconds(120)) const {
    UpdaterSettings s;
    s.endpoint = server.url("/latest.json");
    s.pubkey = key.pubkey_setting();
    s.current_version = {1, 1, 1};
    s.current_version_text = "1.1.1";
    if (installable) s.install_root = root;
    HttpSettings http;
    http.ca_pem = server.ca_pem();
    http.read_timeout = read_timeout;
    return *LinuxUpdater::create(std::move(s), *HttpClient::create(http));
  }
};

// The whole path in order: check, download, install, then a restart that is turned down. The
// restart must not be allowed here, since a permitted one would call execv() and replace the test
// program.
TEST(LinuxUpdater, ChecksDownloadsAndInstalls) {
  Fixture f;
  const std::string manifest = f.manifest("1.2.0", f.package.size(), f.key.sign(f.package, "version:1.2.0"));
  int package_requests = 0;
  f.server.handler = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/latest.json") {
      EXPECT_EQ(req.get_header_value("User-Agent"), "Loomvault-Desktop/1.1.1");
      EXPECT_FALSE(req.has_header("Authorization"));
      res.set_content(manifest, "application/json");
    } else {
      ++package_requests;
      res.set_content(f.package, "application/gzip");
    }
  };
  auto u = f.updater();
  auto found = u->check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->current_version, "1.1.1");
  EXPECT_EQ((*found)->new_version, "1.2.0");

  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  auto bytes = u->download(**found, [&](std::size_t piece, std::optional<std::uint64_t> t) {
    received += piece;
    total = t;
  });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, f.package);
  // The pieces reported to the progress callback add up to the whole package, with none counted
  // twice.
  EXPECT_EQ(received, f.package.size());
  EXPECT_EQ(total, f.package.size());
  EXPECT_EQ(package_requests, 1);

  // Nothing was written before the install.
  EXPECT_FALSE(fs::exists(f.root.versions() / "1.2.0"));
  ASSERT_TRUE(u->install(**found, *bytes, [] { return true; }));
  EXPECT_EQ(fs::read_symlink(f.root.current_link()), fs::path("versions/1.2.0"));

  // Work that started meanwhile holds the restart back and puts the running version back.
  const auto refused = u->restart([] { return false; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "work started while the update was being installed");
  EXPECT_EQ(fs::read_symlink(f.root.current_link()), fs::path("versions/1.1.1"));
}

// Each case spoils one thing and names the error it must lead to; an empty error stands for a
// check that succeeds and finds nothing newer. The error may come from check() or download(), and
// the loop takes whichever fails first.
TEST(LinuxUpdater, UntrustedAnswersFailTheCheck) {
  struct Case {
    const char* name;
    std::string version = "1.2.0";
    int manifest_status = 200;
    int package_status = 200;
    std::string package_suffix;    // bytes served beyond the package
    // With 1, the manifest announces one byte more than is served: the body ends normally, and
    // only the final size comparison notices.
    std::int64_t size_change = 0;  // announced size minus the real one
    bool endless = false;
    bool other_key = false;
    // The signer puts this text into the signature. "version:1.3.0" contradicts the manifest's
    // 1.2.0, while "timestamp:1" names no version at all.
    std::string comment = "version:1.2.0";
    std::string error;
  };
  const Case cases[] = {
      {.name = "up to date", .version = "1.1.1", .error = ""},
      {.name = "manifest missing",
       .manifest_status = 404,
       .error = "Manifest request failed with status: 404 Not Found"},
      {.name = "redirect not followed",
       .package_status = 302,
       .error = "Download request failed with status: 302 Found"},
      {.name = "server error",
       .package_status = 503,
       .error = "Download request failed with status: 503 Service Unavailable"},
      {.name = "longer than announced",
       .package_suffix = "x",
       .error = "the package is larger than announced"},
      {.name = "endless body", .endless = true, .error = "the package is larger than announced"},
      {.name = "shorter than announced", .size_change = 1, .error = "the package is shorter than announced"},
      {.name = "other key", .other_key = true, .error = "the signature was made with another key"},
      {.name = "signed for another version",
       .comment = "version:1.3.0",
       .error = "the signature is for another version"},
      {.name = "version not signed",
       .comment = "timestamp:1",
       .error = "the signature does not state the version"},
  };
  for (const auto& c : cases) {
    Fixture f;
    test::MinisignSigner other;
    const auto& signer = c.other_key ? other : f.key;
    // The sum is done in signed numbers, because size_change is signed, and converted back for the
    // manifest.
    const std::string manifest = f.manifest(
        c.version, static_cast<std::uint64_t>(static_cast<std::int64_t>(f.package.size()) + c.size_change),
        signer.sign(f.package, c.comment));
    f.server.handler = [&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/latest.json") {
        res.status = c.manifest_status;
        res.set_content(manifest, "application/json");
        return;
      }
      res.status = c.package_status;
      if (c.package_status == 302) res.set_header("Location", f.server.url("/elsewhere"));
      if (c.endless) {
        // Chunked, so no Content-Length gives the size away and the byte count in on_body has to
        // end it. The provider never reports an end of its own; it stops once a write fails
        // because the client has gone.
        res.set_chunked_content_provider("application/gzip", [](size_t, httplib::DataSink& sink) {
          const std::string block(65536, 'z');
          return sink.write(block.data(), block.size());
        });
        return;
      }
      // With the suffix "x" the Content-Length is one above the announced size, so the download is
      // refused at the header.
      res.set_content(f.package + c.package_suffix, "application/gzip");
    };
    auto u = f.updater();
    auto found = u->check();
    if (c.error.empty()) {
      ASSERT_TRUE(found) << c.name;
      EXPECT_FALSE(*found) << c.name;
      continue;
    }
    std::string error;
    if (!found) {
      error = found.error();
    } else {
      ASSERT_TRUE(*found) << c.name;
      auto bytes = u->download(**found, [](std::size_t, std::optional<std::uint64_t>) {});
      ASSERT_FALSE(bytes) << c.name;
      error = bytes.error();
    }
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(fs::read_symlink(f.root.current_link()), fs::path("versions/1.1.1")) << c.name;
  }
}

// Covers two ways out of a silent server: the read timeout, here 300 ms, and the quit flag. Both
// give the same message.
TEST(LinuxUpdater, AStalledServerEndsTheCheck) {
  Fixture f;
  std::atomic<bool> stop{false};
  f.server.handler = [&](const httplib::Request&, httplib::Response&) {
    // Sends nothing for up to 3 s (300 waits of 10 ms), ten times the read timeout, unless the
    // test lets it go earlier.
    for (int i = 0; i < 300 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  auto r = f.updater(true, std::chrono::milliseconds(300))->check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update server did not answer");

  // The quit flag abandons a request that is still waiting (the server would answer an empty
  // manifest after 3 s).
  UpdaterSettings s;
  s.endpoint = f.server.url("/latest.json");
  s.pubkey = f.key.pubkey_setting();
  s.install_root = f.root;
  auto quit = std::make_shared<std::atomic<bool>>(false);
  s.stop = quit;
  HttpSettings http;
  http.ca_pem = f.server.ca_pem();
  auto u = *LinuxUpdater::create(std::move(s), *HttpClient::create(http));
  std::thread quitter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    quit->store(true);
  });
  auto stopped = u->check();
  quitter.join();
  // Lets the waiting handlers return now, so that closing the server does not have to sit out the
  // rest of their 3 s.
  stop = true;
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "the update server did not answer");
}

TEST(LinuxUpdater, ATricklingServerEndsTheCheckAndTheDownload) {
  // The manifest must arrive whole by its deadline; the package must keep a least speed. Both
  // answers send one byte every 20 ms, far below either limit (shortened here).
  struct Case {
    const char* name;
    bool trickle_manifest;
    std::string error;
  };
  const Case cases[] = {
      {"manifest", true, "the update manifest did not arrive whole within 300 ms"},
      {"package", false, "the package download moved less than 1024 bytes a second for 400 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};  // outlives the server, whose thread may still read it
    Fixture f;
    const std::string manifest =
        f.manifest("1.2.0", f.package.size(), f.key.sign(f.package, "version:1.2.0"));
    const auto trickle = [&](const std::string& text) {
      // The server calls this after the handler has returned, so it keeps its own copy of the
      // text. Each call sends the one byte at offset; returning false ends the answer, which lets
      // the server shut down once the test is done.
      return [&, text](size_t offset, size_t, httplib::DataSink& sink) {
        if (done || offset >= text.size()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sink.write(text.data() + offset, 1);
      };
    };
    f.server.handler = [&](const httplib::Request& req, httplib::Response& res) {
      const bool is_manifest = req.path == "/latest.json";
      const std::string& text = is_manifest ? manifest : f.package;
      if (is_manifest == c.trickle_manifest)
        res.set_content_provider(text.size(), "application/octet-stream", trickle(text));
      else
        res.set_content(text, "application/octet-stream");
    };
    UpdaterSettings s;
    s.endpoint = f.server.url("/latest.json");
    s.pubkey = f.key.pubkey_setting();
    s.current_version = {1, 1, 1};
    s.install_root = f.root;
    // At one byte every 20 ms, at most 15 bytes of the manifest arrive in 300 ms. The package
    // moves at about 50 bytes a second against the required 1024. As bytes keep coming, a timeout
    // on a single wait would not catch either.
    s.manifest_deadline = std::chrono::milliseconds(300);
    s.download_slow_window = std::chrono::milliseconds(400);
    HttpSettings http;
    http.ca_pem = f.server.ca_pem();
    auto u = *LinuxUpdater::create(std::move(s), *HttpClient::create(http));
    auto found = u->check();
    std::string error;
    if (!found) {
      error = found.error();
    } else {
      ASSERT_TRUE(*found);
      // An empty progress function is allowed; download() tests it before calling.
      auto bytes = u->download(**found, {});
      ASSERT_FALSE(bytes);
      error = bytes.error();
    }
    done = true;
    EXPECT_EQ(error, c.error);
  }
}

// The last four have no row in the table and give the number alone: 306 and 299 fall between rows,
// 599 lies past the last one and 0 before the first.
TEST(LinuxUpdater, StatusTextsNameRegisteredCodesOnly) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {200, "200 OK"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {405, "405 Method Not Allowed"},
      {413, "413 Content Too Large"},
      {418, "418 I'm a teapot"},
      {451, "451 Unavailable For Legal Reasons"},
      {501, "501 Not Implemented"},
      {505, "505 HTTP Version Not Supported"},
      {511, "511 Network Authentication Required"},
      {306, "306"},
      {299, "299"},
      {599, "599"},
      {0, "0"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

// The count of requests shows that check() gives up before it contacts the server.
TEST(LinuxUpdater, AnInstallationThatCannotUpdateItselfSaysSoAtCheckTime) {
  Fixture f;
  int requests = 0;
  f.server.handler = [&](const httplib::Request&, httplib::Response&) { ++requests; };
  auto r = f.updater(false)->check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "this installation cannot update itself");
  EXPECT_EQ(requests, 0);
}

}  // namespace
}  // namespace lv::update

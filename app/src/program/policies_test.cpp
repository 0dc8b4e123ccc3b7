/*
 * Pins the navigation and device rules with tables of addresses, including ones that differ from a
 * service address in a single part. Each row gets a fresh fake app, so opened addresses and
 * windows do not carry over from one row to the next. The device test also reads the real log
 * files back, because the record of a decision is part of the rule.
 */
#include "program/policies.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/logging.hpp"
#include "fake_app.hpp"
#include "temp_dir.hpp"

namespace lv {
namespace {

TEST(NavigationPolicy, ServicePagesStayOtherWebAndMailAddressesGoToTheDefaultProgram) {
  struct Case {
    const char* target;
    bool allowed;
    bool opened;
  };
  // The two flags are never both true: an address stays in the window, goes to the opener or is
  // dropped. The blob row is dropped although origin_of would find the web-app origin inside it,
  // since navigation looks at the outer scheme.
  const Case cases[] = {
      {"https://app.loomvault.example/", true, false},
      {"https://app.loomvault.example/library?q=1#top", true, false},
      {"https://api.loomvault.example/v1/x", true, false},
      {"https://app.loomvault.example:8443/", true, false},     // the port is not examined
      {"https://user:pw@app.loomvault.example/", true, false},  // nor the user part
      {"https://APP.loomvault.example/", true, false},          // host in any case
      {"http://app.loomvault.example/", false, true},           // only https stays inside
      {"https://elsewhere.example/page", false, true},
      {"https://app.loomvault.example.evil.example/", false, true},  // look-alike hosts
      {"https://evilapp.loomvault.example/", false, true},
      {"https://loomvault.example/help/", false, true},              // the public site opens outside
      {"https://app.loomvault.example@evil.example/", false, true},  // the host is evil.example
      {"https://127.0.0.1/", false, true},
      {"mailto:help@loomvault.example", false, true},
      {"file:///etc/passwd", false, false},
      {"data:text/html,<p>hi</p>", false, false},
      {"blob:https://app.loomvault.example/1b2c", false, false},
      {"about:blank", false, false},
      {"tel:+123", false, false},
      {"javascript:alert(1)", false, false},
      {"loomvault://localhost/index.html", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    shell::FakeApp app;
    EXPECT_EQ(navigation_handler(app, c.target), c.allowed) << c.target;
    // Compares the full list, which also shows that the address is handed on unchanged and only
    // once.
    EXPECT_EQ(app.fake_opener.opened,
              c.opened ? std::vector<std::string>{c.target} : std::vector<std::string>{})
        << c.target;
  }
}

// The return value does not depend on the opener: the view must stay where it is even when no
// outside program takes the address.
TEST(NavigationPolicy, AFailingOpenerStillCancels) {
  shell::FakeApp app;
  app.fake_opener.succeed = false;
  EXPECT_FALSE(navigation_handler(app, "https://elsewhere.example/"));
  EXPECT_EQ(app.fake_opener.opened.size(), 1u);
}

TEST(MediaPolicy, OnlyTheWebAppOriginGetsCameraAndMicrophoneAndEveryDecisionIsLogged) {
  struct Case {
    std::optional<std::string> shown;  // committed address of the window's page; nothing: no window
    shell::CaptureKind kind;
    shell::CaptureResponse response;
    const char* line;  // the log line's text after the level, or empty for none
  };
  using K = shell::CaptureKind;
  using R = shell::CaptureResponse;
  // The rows change one part at a time: an explicit 443 equals the default port, while another
  // host, port or scheme is denied. The API host is denied as well, though navigation accepts it.
  // The last row has the right origin but another kind, so it is the kind alone that leads to the
  // prompt.
  const Case cases[] = {
      {"https://app.loomvault.example/scan", K::camera, R::allow,
       "device permission asked kind=camera response=allow"},
      {"https://app.loomvault.example:443/", K::microphone, R::allow,
       "device permission asked kind=microphone response=allow"},
      {"https://api.loomvault.example/", K::microphone, R::deny,
       "device permission asked kind=microphone response=deny"},
      {"https://app.loomvault.example:8443/", K::camera, R::deny,
       "device permission asked kind=camera response=deny"},
      {"http://app.loomvault.example/", K::camera, R::deny,
       "device permission asked kind=camera response=deny"},
      {"https://elsewhere.example/", K::camera, R::deny, "device permission asked kind=camera response=deny"},
      {"about:blank", K::camera, R::deny, "device permission asked kind=camera response=deny"},
      {"", K::camera, R::deny, "device permission asked kind=camera response=deny"},
      {std::nullopt, K::microphone, R::deny, "device permission asked kind=microphone response=deny"},
      {"https://app.loomvault.example/", K::other, R::prompt, ""},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    shell::FakeApp app;
    // Without a shown address no window is created, and the handler is asked about a label that
    // does not exist.
    if (c.shown) {
      shell::WindowOptions o;
      o.label = "main";
      ASSERT_TRUE(app.create_window(o));
      // The address is set directly on the fake's window, which allows values that no navigation
      // would let through.
      app.windows["main"].url = *c.shown;
    }
    {
      // The inner block destroys the guard before the files are read, so that lines written at the
      // end of logging are not missed.
      auto guard = log::start_logging({dir.path()});
      EXPECT_EQ(media_permission_handler(app, "main", c.kind), c.response) << c.shown.value_or("<none>");
    }
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) all += test::read_file(e.path());
    // Other kinds return before the log call, so nothing at all may have been logged for them.
    if (*c.line == '\0') {
      EXPECT_EQ(all, "") << c.shown.value_or("<none>");
    } else {
      // The level in front and the newline behind fix the whole text: a further field after the
      // response would fail.
      EXPECT_NE(all.find(std::string(" INFO ") + c.line + "\n"), std::string::npos) << all;
    }
  }
}

// Covers the default port filled in, an explicit port kept, and a blob address reduced to the
// origin inside it, where the trailing "/1" plays no part.
TEST(Origin, OfAddresses) {
  EXPECT_EQ(origin_of("https://app.loomvault.example/x"), (Origin{"https", "app.loomvault.example", "443"}));
  EXPECT_EQ(origin_of("http://a.example:8080/"), (Origin{"http", "a.example", "8080"}));
  EXPECT_EQ(origin_of("blob:https://app.loomvault.example/1"),
            (Origin{"https", "app.loomvault.example", "443"}));
  // None of these has a scheme with a default port, or a scheme at all, so none may yield an
  // origin that could equal another.
  for (const char* opaque : {"file:///x", "data:text/plain,x", "about:blank", "mailto:a@b", "nonsense"})
    EXPECT_FALSE(origin_of(opaque)) << opaque;
}

}  // namespace
}  // namespace lv

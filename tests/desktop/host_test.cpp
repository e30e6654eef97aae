// What keeps a page where it belongs: the origin test behind every navigation
// decision of a web view, and the event statement handed to a page.

#include "desktop/host.hpp"

#include <gtest/gtest.h>

namespace qv::desktop {
namespace {

TEST(SameOrigin, OnlyTheSameSchemeHostAndPortStayInThePage) {
  struct Case {
    const char* page;
    const char* target;
    bool same;
  } cases[] = {
      {"qel-app://localhost/index.html", "qel-app://localhost/app.js?v=1", true},
      {"qel-app://localhost/index.html", "qel-app://localhost", true},
      {"qel-app://localhost/index.html", "QEL-APP://LOCALHOST/tray.html", true},
      {"qel-app://localhost/index.html", "qel-app://localhost#top", true},
      {"qel-app://localhost/index.html", "qel-font://localhost/fonts/a.woff2", false},
      {"qel-app://localhost/index.html", "https://example.com/", false},
      {"qel-app://localhost/index.html", "qel-app://localhost.example.com/", false},
      {"qel-app://localhost/index.html", "qel-app://localhost:1/", false},
      {"qel-app://localhost/index.html", "about:blank", false},
      {"qel-app://localhost/index.html", "data:text/html,<p>x</p>", false},
      {"qel-app://localhost/index.html", "javascript:alert(1)", false},
      {"http://127.0.0.1:4100/", "http://127.0.0.1:4100/api/sessions", true},
      {"http://127.0.0.1:4100/", "http://127.0.0.1:4101/", false},
      {"http://127.0.0.1:4100/", "http://127.0.0.1:4100@evil.example/", false},
      {"http://127.0.0.1:4100/", "https://127.0.0.1:4100/", false},
      {"http://127.0.0.1:4100/", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.page, c.target), c.same) << c.page << " -> " << c.target;
}

TEST(HostScripts, AnEventIsOneCallOfTheInstalledInterface) {
  EXPECT_EQ(host_event_script("vorna-state", R"({"a":1})"),
            R"(window.__QEL_HOST_EMIT__&&window.__QEL_HOST_EMIT__("vorna-state",{"a":1});)");
}

}  // namespace
}  // namespace qv::desktop

// The guard of the pages' posts over real sockets: another site's form, a
// form without the page's token, a page older than the last save, Exit
// without its confirmation, HTTPSecurity's rule for other clients; and
// views that must not write any file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/settings.h"
#include "receiver/data_monitor.h"
#include "ui/web_ui.h"
#include "web/page_forms.h"
#include "web/web_fixture.h"

namespace tagvane::test {
namespace {

TEST(PageForms, SameOriginComparesSchemeHostAndPort) {
  const struct { const char* origin; const char* host; bool same; } cases[] = {
      {"http://127.0.0.1:8017", "127.0.0.1:8017", true},
      {"http://127.0.0.1:8017/status?x=1", "127.0.0.1:8017", true},  // a Referer
      {"HTTP://LocalHost:8017", "localhost:8017", true},
      {"https://tags.example", "tags.example", true},  // behind a TLS proxy
      {"http://tags.example:80", "tags.example", true},
      {"http://[::1]:8017", "[::1]:8017", true},
      {"http://127.0.0.1:8018", "127.0.0.1:8017", false},
      {"http://evil.example", "127.0.0.1:8017", false},
      {"http://127.0.0.1:8017@evil.example", "127.0.0.1:8017", false},
      {"null", "127.0.0.1:8017", false},
      {"http://127.0.0.1:8017", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameOrigin(c.origin, c.host), c.same) << c.origin;
}

struct FormBed {
  explicit FormBed(const std::string& ini = "") : fx(ini) {
    auto owned = std::make_unique<WebUi>(fx.app(), &fx.web());
    ui = owned.get();
    fx.app().SetUi(std::move(owned));
  }
  std::string Token(PageForm form) { return fx.web().Forms().Token(form); }
  // A POST from source with extra header lines; the status code.
  int Post(const std::string& path, const std::string& body, const std::string& headers = "",
           const char* source = nullptr) {
    Client client(fx, 0, source);
    client.Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(fx.port()) +
                "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
    const std::string answer = client.ReadAll();
    last_body = BodyOf(answer);
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
  }
  WebFixture fx;
  WebUi* ui = nullptr;
  std::string last_body;
};

TEST(PageForms, ForeignAndTokenlessPostsChangeNothing) {
  FormBed bed;
  App& app = bed.fx.app();
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(bed.fx.port()) + "\r\n";
  const std::string foreign = "Origin: http://127.0.0.1:" + std::to_string(bed.fx.port() + 1) +
                              "\r\n";
  const std::string foreign_referer = "Referer: http://evil.example/form.html\r\n";
  const struct {
    const char* path;
    std::string body;
    PageForm form;
    std::function<bool()> changed;
  } actions[] = {
      {"/status", "clientinput=yes&UpdateButton=Save&ShowSetup=1", PageForm::kStatus,
       [&] { return app.GetSettings().ShowSetup; }},
      {"/status", "clientinput=yes&Tag=Tag", PageForm::kStatus,
       [&] {
         return app.Ini().GetIniSetting("RFID", "StatusSortKey", "", kSettingsFile) == "\"Tag\"";
       }},
      {"/setup", "Close=Close&aIni15=7", PageForm::kSetup,
       [&] { return app.GetSettings().fomdelta == 7; }},
      {"/monitor", "monitorform=1&aTagFilter=XYZ", PageForm::kMonitor,
       [&] { return bed.ui->Monitor().Monitor().aTagFilter == "XYZ"; }},
      {"/exit", "confirmed=yes&Exit=Exit", PageForm::kExit,
       [&] { return app.ShutDownStarted(); }},
  };
  for (const auto& a : actions) {
    const std::string token = "&pagetoken=" + bed.Token(a.form);
    EXPECT_EQ(bed.Post(a.path, a.body + token, foreign), 403) << a.path << a.body;
    EXPECT_EQ(bed.Post(a.path, a.body + token, foreign_referer), 403) << a.path << a.body;
    EXPECT_EQ(bed.Post(a.path, a.body, own), 403) << "no token: " << a.path << a.body;
    EXPECT_EQ(bed.Post(a.path, a.body + "&pagetoken=guess.s1", own), 409) << a.path;
    EXPECT_FALSE(a.changed()) << a.path << a.body;
  }
  // Exit with its token still needs the confirmation.
  EXPECT_EQ(bed.Post("/exit", "Exit=Exit&pagetoken=" + bed.Token(PageForm::kExit), own), 400);
  // The same posts from the daemon's own pages go through.
  for (const auto& a : actions) {
    if (a.form == PageForm::kExit) continue;
    EXPECT_EQ(bed.Post(a.path, a.body + "&pagetoken=" + bed.Token(a.form), own), 200) << a.path;
    EXPECT_TRUE(a.changed()) << a.path << a.body;
  }
}

TEST(PageForms, PageOlderThanTheLastSaveIsRefusedAndOtherClientsFollowHttpSecurity) {
  FormBed bed;
  App& app = bed.fx.app();
  const std::string first = bed.Token(PageForm::kStatus);
  const std::string setup = bed.Token(PageForm::kSetup);
  // Two pages drawn before a save; the first saves, the second is stale.
  ASSERT_EQ(bed.Post("/status", "clientinput=yes&UpdateButton=Save&HideRemoved=1&pagetoken=" +
                                    first),
            200);
  EXPECT_TRUE(app.GetSettings().HideRemoved);
  EXPECT_EQ(bed.Post("/status", "clientinput=yes&UpdateButton=Save&pagetoken=" + first), 409);
  EXPECT_NE(bed.last_body.find("Reload the page"), std::string::npos) << bed.last_body;
  EXPECT_EQ(bed.Post("/setup", "Close=Close&aIni12=false&pagetoken=" + setup), 409);
  EXPECT_TRUE(app.GetSettings().HideRemoved) << "the stale pages undid nothing";
  EXPECT_EQ(bed.Post("/status", "clientinput=yes&P=P&pagetoken=" + first), 200) << "sorting";

  // Another client may save by default; with HTTPSecurity only as Exit may.
  const std::string save = "clientinput=yes&UpdateButton=Save&pagetoken=";
  EXPECT_EQ(bed.Post("/status", save + bed.Token(PageForm::kStatus), "", "127.0.0.2"), 200);
  app.Ini().SaveIniSetting("RFID", "HTTPSecurity", "True", kSettingsFile);
  app.Ini().SaveIniSetting("RFID", "APIToken", "s3cret", kSettingsFile);
  EXPECT_EQ(bed.Post("/status", save + bed.Token(PageForm::kStatus), "", "127.0.0.2"), 403);
  EXPECT_EQ(bed.Post("/setup", "Close=Close&pagetoken=" + bed.Token(PageForm::kSetup), "",
                     "127.0.0.2"),
            403);
  EXPECT_EQ(bed.Post("/status", save + bed.Token(PageForm::kStatus),
                     "Authorization: Bearer s3cret\r\n", "127.0.0.2"),
            200);
  EXPECT_EQ(bed.Post("/status", save + bed.Token(PageForm::kStatus)), 200) << "loopback";
}

TEST(PageForms, ViewsWriteNoFile) {
  FormBed bed;
  const auto config = bed.fx.dir() / "Config";
  bed.fx.Get("/status");  // the first view writes the missing page options once
  struct stat before {};
  ASSERT_EQ(stat((config / "includes.ini").c_str(), &before), 0);
  for (int i = 0; i < 3; ++i) {
    for (const char* page : {"/status", "/setup", "/monitor"}) bed.fx.Get(page);
  }
  struct stat after {};
  ASSERT_EQ(stat((config / "includes.ini").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "includes.ini was replaced by a view";
}

}  // namespace
}  // namespace tagvane::test

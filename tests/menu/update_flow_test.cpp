// Whole update flows against a loopback HTTPS server: the policy request, the
// release manifest, the signed package and its installation.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/command.h"
#include "menu/commands.h"
#include "menu/menu.h"
#include "menu/update/update.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/wait.h"
#include "update_rig.h"

namespace lorvane::menu::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Reply = test::ScriptedDialogs::Reply;
using test::read_text;

// A policy answer that offers v0.4.0 to the 0.3.9 the fixture runs.
const char* kOffer = R"({"update":{"uptodate":false,"currentVersion":"v0.4.0"}})";

// Each test gets its own temporary tree with an installed 0.3.9 folder, a loopback HTTPS server
// that serves both the policy and the files, a key whose public half the service trusts, scripted
// dialogs and a started Service.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    test::installed_folder(install_dir, "0.3.9");

    auto s = std::make_shared<Settings>();
    s->version = "0.3.9";
    // The policy request goes to the loopback server, and files starts as the same origin, so
    // packages routed by publish() come from it too.
    s->service = *core::parse_loopback_origin(server.origin());
    s->files = s->service;
    // Only packages signed by this fixture's key verify; tests that clear this setting or sign
    // with another key expect no install.
    s->public_key = key.public_key_setting();
    // The server's own certificate is given as the CA file, so the HTTPS connections to the
    // loopback server can be verified.
    s->ca_file = server.certificate().string();
    s->platform = "linux-x86_64";
    s->install_dir = install_dir;
    s->program = "lorvane_desktop";
    // The restart records the program path instead of starting anything. Flows run on a thread of
    // their own, so the list is guarded by mutex and read under it.
    s->restart = [this](const fs::path& program) {
      std::lock_guard lock(mutex);
      restarts.push_back(program);
    };
    // The fixture keeps the same shared Settings the app manages, so a test that changes a field
    // afterwards changes what the next flow uses.
    settings = s;
    app.app->manage(s);
    app.app->manage<Dialogs>(dialogs);
    service = Service::start(app.app);
  }
  // The quit of the application, without an update left for it.
  void TearDown() override {
    service->with_pending([](std::optional<Pending>& p) { p.reset(); });
    app.app->shutdown();
  }

  // The application's quit, on a thread of its own: true when it returned
  // within the limit (a transfer left to its own time-outs takes 15 s or more).
  bool quit_returns() {
    std::atomic<bool> returned{false};
    std::thread quit([&] {
      app.app->shutdown();
      returned.store(true);
    });
    // The limit is below the transfer time-outs, so a quit that only returns through them counts
    // as too slow.
    const bool in_time = test::wait_for(10s, [&] { return returned.load(); });
    // This runs after the wait whatever its outcome and before the join, so a quit still waiting
    // on the server can finish before join waits for it.
    server.release();
    quit.join();
    return in_time;
  }

  std::optional<std::string> pending_version() {
    std::optional<std::string> version;
    // The version is copied out inside the callback rather than keeping a reference to the pending
    // update.
    service->with_pending([&](std::optional<Pending>& p) {
      if (p) version = p->update.version;
    });
    return version;
  }

  // Publishes a release: the manifest and its signed package.
  void publish(const std::string& version, const test::Bytes& package, std::optional<std::string> signature = {}) {
    // Each version gets its own path on the same server, and the manifest's url names it through
    // server.origin().
    const std::string path = "/files/lorvane-" + version + ".tar.gz";
    server.route(path, package);
    Json manifest = {{"version", version},
                     {"notes", "notes"},
                     {"pub_date", "2026-12-01T00:00:00Z"},
                     {"platforms",
                      {{"linux-x86_64", {{"url", server.origin() + path}, {"signature", signature ? *signature : key.sign(package)}}}}}};
    // Publishing again replaces the manifest route, so a later flow sees only the newest release.
    server.route("/downloads/desktop/latest.json", manifest.dump());
  }

  // Starts a flow as the command does and waits for its end.
  void run_flow(bool manual) {
    // check() returns false once the service has stopped, as the quit test shows; here a flow must
    // start.
    ASSERT_TRUE(service->check(manual));
    // busy() stays true while the flow waits on a dialog too, so after this wait every dialog of
    // the flow has been recorded.
    ASSERT_TRUE(test::wait_for(20s, [this] { return !service->busy(); }));
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    // Each entry reads "kind:title", for example "tell:You're up to date".
    for (auto& s : dialogs->shown()) out.push_back(s.kind + ":" + s.title);
    return out;
  }

  // Members initialize in declaration order; dir comes first because install_dir and server are
  // built from it.
  test::TempDir dir;
  fs::path install_dir = dir / "opt" / "lorvane";
  test::HttpsServer server{dir.path()};
  test::SigningKey key;
  std::shared_ptr<test::ScriptedDialogs> dialogs = std::make_shared<test::ScriptedDialogs>();
  std::shared_ptr<Settings> settings;
  test::TestApp app;
  std::shared_ptr<Service> service;
  std::mutex mutex;
  std::vector<fs::path> restarts;
};

TEST_F(UpdateFlow, PolicyRequestCarriesTheRunningVersion) {
  server.route("/api/app/config", "{}");
  run_flow(true);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The running version and the fixed platform and policyVersion values travel as query
  // parameters; a bare {} answer offers nothing.
  EXPECT_EQ(requests[0], "/api/app/config?platform=desktop&userVersion=0.3.9&policyVersion=2");
  EXPECT_EQ(kinds(), std::vector<std::string>{"tell:You're up to date"});
  EXPECT_EQ(dialogs->shown()[0].message, "Lorvane 0.3.9 is the newest version.");
  EXPECT_EQ(dialogs->shown()[0].accept, "OK");
}

TEST_F(UpdateFlow, FailedPolicyRequestsAreSilentUnlessAsked) {
  struct Case {
    const char* what;
    int status;
    const char* body;
  };
  // The rows fail in different ways: an empty 204, an error status, a body that is not JSON, and a
  // field of the wrong type.
  const Case cases[] = {{"no content", 204, ""},       {"not found", 404, "{}"},
                        {"not JSON", 200, "<html>"},   {"text for a boolean", 200, R"({"update":{"uptodate":"no"}})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.route("/api/app/config", c.body, c.status);
    dialogs->clear();
    // An automatic check that fails shows nothing, and a manual one right after shows one notice
    // whose title and message are the same error text.
    run_flow(false);
    EXPECT_TRUE(dialogs->shown().empty());
    run_flow(true);
    const std::string error = "The update could not be downloaded. Please try again later.";
    ASSERT_EQ(kinds(), std::vector<std::string>{"tell:" + error});
    EXPECT_EQ(dialogs->shown()[0].message, error);
  }
}

TEST_F(UpdateFlow, NoServiceAtAllShowsNothingAutomatically) {
  // Nothing answers on port 1, so the connection itself fails; the automatic check stays silent
  // and the manual one shows one dialog.
  settings->service = *core::parse_loopback_origin("https://127.0.0.1:1");
  run_flow(false);
  EXPECT_TRUE(dialogs->shown().empty());
  run_flow(true);
  EXPECT_EQ(kinds().size(), 1u);
}

TEST_F(UpdateFlow, OffersOnlyANewerVersionTheServiceDoesNotCallCurrent) {
  struct Case {
    const char* body;
    bool offer;
  };
  // Only the first row offers. uptodate true suppresses the offer even for a newer version, and
  // 0.3.9 equals the running version. "0.3.9-rc1" is not newer by is_newer's rules, and a missing
  // currentVersion leaves nothing to offer.
  const Case cases[] = {
      {R"({"update":{"uptodate":false,"currentVersion":"v0.4.0"}})", true},
      {R"({"update":{"uptodate":true,"currentVersion":"v0.4.0"}})", false},
      {R"({"update":{"uptodate":false,"currentVersion":"0.3.9"}})", false},
      {R"({"update":{"uptodate":false,"currentVersion":"0.3.9-rc1"}})", false},
      {R"({"update":{"uptodate":false}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.route("/api/app/config", c.body);
    dialogs->clear();
    // One Decline answers the offer where there is one; the up-to-date notice takes no answer.
    dialogs->script({Reply::Decline});
    run_flow(true);
    auto shown = dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, c.offer ? "ask" : "tell");
  }
}

TEST_F(UpdateFlow, OfferTextsFollowTheAnswer) {
  const std::string base = "Lorvane v0.4.0 is ready to download. You can keep listening while it downloads.";
  struct Case {
    const char* body;
    const char* title;
    std::string message;
  };
  // forceUpdate changes only the title. A description made only of blank lines adds nothing, while
  // any other description is appended after an empty line exactly as sent, spaces and percent
  // signs included.
  const Case cases[] = {
      {kOffer, "A new version of Lorvane is available", base},
      {R"({"update":{"currentVersion":"v0.4.0","forceUpdate":true,"description":" \n \n"}})", "Lorvane needs to update",
       base},
      {R"({"update":{"currentVersion":"v0.4.0","description":"  Faster %s%n%x decks \n"}})",
       "A new version of Lorvane is available", base + "\n\n  Faster %s%n%x decks \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.route("/api/app/config", c.body);
    dialogs->clear();
    dialogs->script({Reply::Decline});
    run_flow(false);
    auto shown = dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, c.title);
    EXPECT_EQ(shown[0].message, c.message);
    EXPECT_EQ(shown[0].accept, "Update");
    EXPECT_EQ(shown[0].decline, "Later");
  }
  // Declining remembers nothing: the manifest was never asked for.
  for (auto& r : server.requests()) EXPECT_EQ(r.find("latest.json"), std::string::npos);
}

TEST_F(UpdateFlow, AcceptedUpdateInstallsAndRestarts) {
  server.route("/api/app/config", kOffer);
  publish("0.4.0", test::program_package("0.4.0"));
  // The first Accept takes the offer and the second takes the "Update ready" question, which leads
  // to the install and the one restart.
  dialogs->script({Reply::Accept, Reply::Accept});
  run_flow(false);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"ask:A new version of Lorvane is available", "notify:Lorvane",
                                               "ask:Update ready"}));
  auto shown = dialogs->shown();
  EXPECT_EQ(shown[1].message, "Downloading the update…");
  EXPECT_EQ(shown[2].message, "Restart Lorvane to finish updating.");
  EXPECT_EQ(shown[2].accept, "Restart Now");
  EXPECT_EQ(read_text(install_dir / "lib" / "version.txt"), "0.4.0");
  std::lock_guard lock(mutex);
  ASSERT_EQ(restarts.size(), 1u);
  // Restart gets the program name joined to the install folder.
  EXPECT_EQ(restarts[0], install_dir / "lorvane_desktop");
}

TEST_F(UpdateFlow, NeverReplacesAFolderWithOtherFilesNorInstallsWithoutTheModule) {
  server.route("/api/app/config", kOffer);
  struct Case {
    const char* what;
    test::Bytes package;
    const char* beside_program;  // a file of the user's in the program's folder
  };
  const Case cases[] = {
      {"a file the install did not put there", test::program_package("0.4.0"), "notes.txt"},
      {"a build tree around the program", test::program_package("0.4.0"), "CMakeFiles/x.o"},
      {"a package without the module",
       test::tar_gz({test::TarEntry::file("lorvane_desktop", "0.4.0 program", 0755),
                     test::TarEntry::file("lib/version.txt", "0.4.0")}),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from a fresh 0.3.9 folder, so files from an earlier row cannot affect it.
    fs::remove_all(install_dir);
    test::installed_folder(install_dir, "0.3.9");
    if (c.beside_program) test::write_text(install_dir / c.beside_program, "mine");
    publish("0.4.0", c.package);
    dialogs->clear();
    dialogs->script({Reply::Accept, Reply::Accept});
    run_flow(false);
    // The error comes only after "Update ready" is accepted, so the folder and module checks run
    // at install time, and the old files must still be as they were.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"ask:A new version of Lorvane is available", "notify:Lorvane",
                                                 "ask:Update ready",
                                                 "tell:The update could not be downloaded. Please try again later."}));
    EXPECT_EQ(read_text(install_dir / "lib" / "version.txt"), "0.3.9");
    EXPECT_EQ(read_text(install_dir / "liblorvane_program.so"), "module 0.3.9");
    if (c.beside_program) {
      EXPECT_EQ(read_text(install_dir / c.beside_program), "mine");
    }
    std::vector<std::string> beside;
    for (auto& e : fs::directory_iterator(install_dir.parent_path())) beside.push_back(e.path().filename().string());
    // Afterwards the parent holds only the install folder, with nothing left beside it.
    EXPECT_EQ(beside, std::vector<std::string>{"lorvane"});
  }
  std::lock_guard lock(mutex);
  EXPECT_TRUE(restarts.empty());
}

TEST_F(UpdateFlow, TamperedOrUnsignedPackagesChangeNothing) {
  server.route("/api/app/config", kOffer);
  const test::Bytes good = test::program_package("0.4.0");
  test::Bytes tampered = good;
  // Flipping one bit of the middle byte changes the package while the signature still covers the
  // original bytes.
  tampered[tampered.size() / 2] ^= 0x40;
  test::SigningKey stranger;
  struct Case {
    const char* what;
    test::Bytes served;
    std::string signature;
  };
  const Case cases[] = {
      {"tampered package", tampered, key.sign(good)},
      {"signed by another key", good, stranger.sign(good)},
      {"unreadable signature", good, "bm90IGEgc2lnbmF0dXJl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish("0.4.0", c.served, c.signature);
    dialogs->clear();
    dialogs->script({Reply::Accept, Reply::Accept});
    run_flow(false);
    // The error follows the download notice with no "Update ready" question, so the signature is
    // checked before the user is asked to restart.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"ask:A new version of Lorvane is available", "notify:Lorvane",
                                                 "tell:The update could not be downloaded. Please try again later."}));
    EXPECT_EQ(read_text(install_dir / "lib" / "version.txt"), "0.3.9");
    EXPECT_EQ(read_text(install_dir / "lorvane_desktop"), "0.3.9 program");
  }
  std::lock_guard lock(mutex);
  EXPECT_TRUE(restarts.empty());
}

TEST_F(UpdateFlow, AcceptedOfferFailsWithoutANewerReleaseKeyOrHttps) {
  server.route("/api/app/config", kOffer);
  const std::string error = "tell:The update could not be downloaded. Please try again later.";
  const std::string offer = "ask:A new version of Lorvane is available";

  publish("0.3.9", test::program_package("0.3.9"));  // nothing newer in the manifest
  dialogs->script({Reply::Accept});
  run_flow(false);
  // The accepted offer ends in the error without a download notice.
  EXPECT_EQ(kinds(), (std::vector<std::string>{offer, error}));

  publish("0.4.0", test::program_package("0.4.0"));
  settings->public_key.clear();  // a build without a key never installs
  dialogs->clear();
  dialogs->script({Reply::Accept});
  run_flow(false);
  // Again no download notice: the empty key ends the flow before any download.
  EXPECT_EQ(kinds(), (std::vector<std::string>{offer, error}));

  settings->public_key = key.public_key_setting();
  settings->files = *core::parse_loopback_origin("http://127.0.0.1:9");  // the update host must be https
  dialogs->clear();
  dialogs->script({Reply::Accept});
  run_flow(false);
  // The plain-http files origin also fails before any download notice.
  EXPECT_EQ(kinds(), (std::vector<std::string>{offer, error}));

  settings->files = settings->service;
  settings->package_cap = 100;  // larger than allowed
  dialogs->clear();
  dialogs->script({Reply::Accept});
  run_flow(false);
  // This time the download notice appears, so the download starts and then fails on the cap, and
  // nothing is installed.
  EXPECT_EQ(kinds(), (std::vector<std::string>{offer, "notify:Lorvane", error}));
  EXPECT_EQ(read_text(install_dir / "lib" / "version.txt"), "0.3.9");
}

TEST_F(UpdateFlow, LaterLeavesTheLastDownloadForTheExit) {
  // The policy offers 0.5.0, yet each flow downloads whatever release the manifest names at that
  // time.
  server.route("/api/app/config", R"({"update":{"currentVersion":"0.5.0"}})");
  publish("0.4.0", test::program_package("0.4.0"));
  // Accept downloads 0.4.0, and the Decline to "Update ready" leaves it pending for the exit.
  dialogs->script({Reply::Accept, Reply::Decline});
  run_flow(false);
  publish("0.5.0", test::program_package("0.5.0"));
  dialogs->script({Reply::Accept, Reply::Vanish});  // a ready dialog gone unanswered counts as Later
  // The second flow replaces the pending 0.4.0 with 0.5.0, so only the newest download is kept.
  run_flow(false);
  EXPECT_EQ(read_text(install_dir / "lib" / "version.txt"), "0.3.9");
  EXPECT_EQ(pending_version(), "0.5.0");
  // The exit installs the pending package without calling restart.
  service->install_pending_on_exit();
  EXPECT_EQ(read_text(install_dir / "lib" / "version.txt"), "0.5.0");
  std::lock_guard lock(mutex);
  EXPECT_TRUE(restarts.empty());
  // Nothing pending: nothing happens.
  service->install_pending_on_exit();
  EXPECT_EQ(read_text(install_dir / "lib" / "version.txt"), "0.5.0");
}

TEST_F(UpdateFlow, PendingPackageThatNoLongerVerifiesIsDroppedAtExit) {
  server.route("/api/app/config", kOffer);
  publish("0.4.0", test::program_package("0.4.0"));
  dialogs->script({Reply::Accept, Reply::Decline});
  run_flow(false);
  // The pending package's last byte is changed after it was downloaded and verified.
  service->with_pending([](std::optional<Pending>& p) {
    ASSERT_TRUE(p.has_value());
    p->package.back() ^= 1;
  });
  // The exit checks the package again, installs nothing and clears the pending update.
  service->install_pending_on_exit();
  EXPECT_EQ(read_text(install_dir / "lib" / "version.txt"), "0.3.9");
  EXPECT_EQ(pending_version(), std::nullopt);
}

TEST_F(UpdateFlow, RestartNeverLeavesAnOlderDeferredPackageToInstall) {
  server.route("/api/app/config", R"({"update":{"currentVersion":"0.5.0"}})");
  publish("0.4.0", test::program_package("0.4.0"));
  dialogs->script({Reply::Accept, Reply::Decline});
  run_flow(false);
  publish("0.5.0", test::program_package("0.5.0"));
  // Accepting the restart for 0.5.0 installs it, and the 0.4.0 left pending by the first flow must
  // not survive that install.
  dialogs->script({Reply::Accept, Reply::Accept});
  run_flow(false);
  EXPECT_EQ(read_text(install_dir / "lib" / "version.txt"), "0.5.0");
  service->install_pending_on_exit();  // a restart that came back through the exit
  EXPECT_EQ(read_text(install_dir / "lib" / "version.txt"), "0.5.0");
}

TEST_F(UpdateFlow, OneFlowAtATimeAndBusyClearsWhenAnOfferGoesUnanswered) {
  server.route("/api/app/config", kOffer);
  // Hold leaves the offer dialog open until answer_held is called, which keeps the flow busy.
  dialogs->script({Reply::Hold});
  const auto& table = menu::command_table();
  auto update_check = std::find_if(table.begin(), table.end(), [](auto& d) { return d.name == "update_check"; });
  ASSERT_NE(update_check, table.end());
  auto call = [&](bool manual) {
    return update_check->run(app.app, core::Args(Json{{"manual", manual}}, "update_check"));
  };
  // The command returns at once while the flow goes on by itself, so the dialog is waited for
  // separately.
  EXPECT_TRUE(call(true).is_ok());
  ASSERT_TRUE(test::wait_for(10s, [&] { return dialogs->shown().size() == 1; }));
  EXPECT_TRUE(service->busy());
  // While the offer waits, neither the command nor the menu item starts
  // another: both decide before they return.
  EXPECT_TRUE(call(true).is_ok());
  menu::on_event(app.app, "check-updates");
  // Neither call started a second flow: the count, the dialogs and the server requests are all
  // unchanged.
  EXPECT_EQ(service->flows_started(), 1u);
  EXPECT_EQ(dialogs->shown().size(), 1u);
  EXPECT_EQ(server.requests().size(), 1u);
  // The dialog goes away without an answer: the flow ends.
  dialogs->answer_held(false);
  ASSERT_TRUE(test::wait_for(5s, [this] { return !service->busy(); }));
  // The next flow's offer goes away unanswered, which also ends that flow.
  dialogs->script({Reply::Vanish});
  menu::on_event(app.app, "check-updates");
  ASSERT_TRUE(test::wait_for(10s, [&] { return dialogs->shown().size() == 2 && !service->busy(); }));
  EXPECT_EQ(service->flows_started(), 2u);
  // A non-boolean manual argument is rejected with ArgError instead of starting a check.
  EXPECT_THROW(update_check->run(app.app, core::Args(Json{{"manual", "yes"}}, "update_check")), core::ArgError);
}

// The quit while a flow downloads a package the server never sends: the
// transfer ends, the worker is joined, and only then the update left for the
// exit by an earlier flow is installed.
TEST_F(UpdateFlow, QuitEndsARunningDownloadJoinsTheFlowThenInstallsWhatWasLeft) {
  server.route("/api/app/config", R"({"update":{"currentVersion":"0.5.0"}})");
  publish("0.4.0", test::program_package("0.4.0"));
  dialogs->script({Reply::Accept, Reply::Decline});
  // As in the Later test, this first flow leaves 0.4.0 pending.
  run_flow(false);
  ASSERT_EQ(pending_version(), "0.4.0");

  publish("0.5.0", test::program_package("0.5.0"));
  // The 0.5.0 package request is held, so the second flow's download never finishes by itself.
  server.hold("/files/lorvane-0.5.0.tar.gz");
  dialogs->script({Reply::Accept, Reply::Accept});
  ASSERT_TRUE(service->check(false));
  // The wait ends once the package request has reached the server, so the quit comes during the
  // download.
  ASSERT_TRUE(test::wait_for(10s, [&] {
    auto r = server.requests();
    return !r.empty() && r.back() == "/files/lorvane-0.5.0.tar.gz";
  }));
  ASSERT_TRUE(quit_returns());  // the worker is joined by then
  EXPECT_FALSE(service->busy());
  // The quit installs the pending 0.4.0, not the unfinished 0.5.0, and restarts nothing.
  EXPECT_EQ(read_text(install_dir / "lib" / "version.txt"), "0.4.0");
  std::lock_guard lock(mutex);
  EXPECT_TRUE(restarts.empty());
  // Stopped: no flow starts any more.
  EXPECT_FALSE(service->check(true));
  EXPECT_FALSE(service->busy());
}

// Every command and menu item of this subsystem answers on the calling thread
// while a flow waits for a service that does not answer; the quit ends that
// wait.
TEST_F(UpdateFlow, CommandsAnswerWhileTheFlowWaitsOnTheNetwork) {
  server.route("/api/app/config", kOffer);
  // The policy request is held, so from here the flow sits waiting on the network.
  server.hold("/api/app/config");
  const auto& table = menu::command_table();
  auto run = [&](const char* name, Json args) {
    auto it = std::find_if(table.begin(), table.end(), [&](auto& d) { return d.name == name; });
    EXPECT_NE(it, table.end()) << name;
    return it->run(app.app, core::Args(std::move(args), name));
  };
  EXPECT_TRUE(run("update_check", {{"manual", true}}).is_ok());
  ASSERT_TRUE(test::wait_for(10s, [&] { return server.requests().size() == 1; }));
  ASSERT_TRUE(service->busy());

  // Each of these returns while the flow waits: the command, the menu action with the update item
  // and with two other items, and the menu event.
  EXPECT_TRUE(run("update_check", {{"manual", false}}).is_ok());
  EXPECT_TRUE(run("menu_action", {{"id", "check-updates"}}).is_ok());
  EXPECT_TRUE(run("menu_action", {{"id", "zoom-in"}}).is_ok());
  EXPECT_TRUE(run("menu_action", {{"id", "lang-fa"}}).is_ok());
  menu::on_event(app.app, "check-updates");
  EXPECT_TRUE(service->busy());
  EXPECT_EQ(server.requests().size(), 1u);
  // There is no second policy request and no dialog, so the calls started nothing new.
  EXPECT_TRUE(dialogs->shown().empty());

  ASSERT_TRUE(quit_returns());
  EXPECT_FALSE(service->busy());
  // No further request was made by the time the quit returned.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UpdateFlow, PersianFlowUsesThePersianTable) {
  // With Persian set, every text below comes from texts(true) except the download notice's title,
  // which stays "Lorvane".
  set_persian(app.app, true);
  server.route("/api/app/config", kOffer);
  publish("0.4.0", test::program_package("0.4.0"));
  dialogs->script({Reply::Accept, Reply::Decline});
  run_flow(true);
  auto shown = dialogs->shown();
  ASSERT_EQ(shown.size(), 3u);
  const Texts& fa = texts(true);
  EXPECT_EQ(shown[0].title, fa.offer_title);
  // The offer names the policy's "v0.4.0" with its v, not the manifest's 0.4.0.
  EXPECT_EQ(shown[0].message, with_version(fa.offer_message, "v0.4.0"));
  EXPECT_EQ(shown[0].accept, fa.update);
  EXPECT_EQ(shown[1].title, "Lorvane");
  EXPECT_EQ(shown[1].message, fa.downloading);
  EXPECT_EQ(shown[2].title, fa.ready_title);
  // A second manual flow with nothing offered shows the Persian up-to-date notice.
  server.route("/api/app/config", "{}");
  dialogs->clear();
  run_flow(true);
  shown = dialogs->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, fa.uptodate_title);
  EXPECT_EQ(shown[0].accept, "باشه");
}

}  // namespace
}  // namespace lorvane::menu::update

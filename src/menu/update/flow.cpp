// The update flow: policy, offer, download, and installation now or at exit.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>
#include <variant>

#include "core/overloads.h"
#include "menu/update/updater.h"
#include "menu/update/update.h"

#ifndef LORVANE_VERSION_TEXT
#define LORVANE_VERSION_TEXT "0.0.0"
#endif
#ifndef LORVANE_UPDATE_PUBLIC_KEY_TEXT
// Without the build's key text, the settings carry an empty public key.
#define LORVANE_UPDATE_PUBLIC_KEY_TEXT ""
#endif

namespace lorvane::menu::update {

namespace fs = std::filesystem;

namespace {

// Values are in the field order of Texts, from offer_title to ok; kPersian must keep the same
// order.
const Texts kEnglish = {
    "A new version of Lorvane is available",
    "Lorvane needs to update",
    "Lorvane {version} is ready to download. You can keep listening while it downloads.",
    "Update",
    "Later",
    "Downloading the update…",
    "Update ready",
    "Restart Lorvane to finish updating.",
    "Restart Now",
    "You're up to date",
    "Lorvane {version} is the newest version.",
    "The update could not be downloaded. Please try again later.",
    "OK",
};

// "\u200c" is the zero-width non-joiner inside Persian words.
const Texts kPersian = {
    "نسخه جدید لوروان آماده است",
    "لوروان باید به\u200cروز بشه",
    "لوروان {version} آماده دانلوده. موقع دانلود می\u200cتونی به گوش دادن ادامه بدی.",
    "به\u200cروزرسانی",
    "بعداً",
    "در حال دانلود به\u200cروزرسانی…",
    "به\u200cروزرسانی آماده است",
    "برای تموم شدن به\u200cروزرسانی، لوروان رو دوباره باز کن.",
    "راه\u200cاندازی مجدد",
    "لوروان به\u200cروزه",
    "لوروان {version} جدیدترین نسخه است.",
    "دانلود به\u200cروزرسانی انجام نشد. بعداً دوباره امتحان کن.",
    "باشه",
};

// The language of the texts, registered with the application on the first
// choice.
struct Language {
  std::atomic<bool> persian{false};
};

// Clears the busy flag when the last step of a flow lets go of it: at the end
// of every path, failures and dialogs that never answer included.
struct FlowEnd {
  // Every step message holds a copy of one pointer. The flag clears when the last copy dies,
  // whether the flow ended, failed, or had its message dropped.
  explicit FlowEnd(std::shared_ptr<std::atomic<bool>> busy) : busy(std::move(busy)) {}
  ~FlowEnd() { busy->store(false); }
  std::shared_ptr<std::atomic<bool>> busy;
};

// Calls the answer once; a dialog that drops it unanswered counts as false.
class OneAnswer {
 public:
  explicit OneAnswer(std::function<void(bool)> fn) : fn_(std::move(fn)) {}
  // An answer never given becomes false here, for example when no dialog service exists or a
  // dialog drops its callback.
  ~OneAnswer() { give(false); }
  void give(bool yes) {
    // exchange lets only the first call through, even when answers arrive on different threads.
    if (done_.exchange(true)) return;
    auto fn = std::move(fn_);
    fn(yes);
  }

 private:
  std::function<void(bool)> fn_;
  std::atomic<bool> done_{false};
};

// Only the six ASCII whitespace characters count, and an empty text is blank.
bool blank(const std::string& text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

std::shared_ptr<Dialogs> dialogs_of(const AppHandle& app) { return app->state<Dialogs>(); }

void fail(const AppHandle& app, const Texts& t) { tell(app, std::string(t.error)); }

// The program's own file, for the install folder and the restart.
fs::path own_program() {
  std::error_code ec;
  // On error the path is empty, which leaves install_dir and program empty in the built-in
  // settings.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

// Replaces this process with the program, with the arguments it was started with.
void exec_program(const fs::path& program) {
  // cmdline holds the arguments, each ended by a NUL byte: "lorvane\0--x\0" gives ["lorvane",
  // "--x"]. The final NUL moves start to the size, so no empty argument is added.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) args.push_back(program.string());
  // The first argument becomes the new program's path, whatever name the process was started
  // under.
  args[0] = program.string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // execv discards unflushed stdio buffers, so pending output is written first.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(program.c_str(), argv.data());
  // This line runs only when execv failed; the old process then goes on.
  std::fprintf(stderr, "[update] the new version could not be started\n");
}

// Chosen at compile time by the target architecture; other targets use the bare key.
const char* platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux";
#endif
}

}  // namespace

const Texts& texts(bool persian) { return persian ? kPersian : kEnglish; }

// obtain registers the Language state on first use; until then persian() reads false.
void set_persian(const AppHandle& app, bool persian) { app->obtain<Language>()->persian.store(persian); }

bool persian(const AppHandle& app) {
  auto language = app->state<Language>();
  return language && language->persian.load();
}

// Appends the text between marks and the version at each mark: "Lorvane {version} is the newest
// version." with "1.2.0" gives "Lorvane 1.2.0 is the newest version.". Text with no mark is copied
// whole.
std::string with_version(std::string_view text, std::string_view version) {
  constexpr std::string_view kMark = "{version}";
  std::string out;
  for (std::size_t at = 0;;) {
    std::size_t hit = text.find(kMark, at);
    out.append(text.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
    if (hit == std::string_view::npos) break;
    out.append(version);
    at = hit + kMark.size();
  }
  return out;
}

Settings built_in_settings(const core::App& app) {
  Settings s;
  s.version = LORVANE_VERSION_TEXT;
  s.service = app.origins().service;
  s.files = app.origins().updates;
  s.public_key = LORVANE_UPDATE_PUBLIC_KEY_TEXT;
  s.platform = platform_key();
  const fs::path program = own_program();
  s.install_dir = program.parent_path();
  s.program = program.filename().string();
  s.restart = exec_program;
  return s;
}

// Registered settings take precedence; otherwise a new Settings is built on each call.
std::shared_ptr<const Settings> settings(const AppHandle& app) {
  if (auto registered = app->state<Settings>()) return registered;
  return std::make_shared<const Settings>(built_in_settings(*app));
}

void confirm(const AppHandle& app, const std::string& title, const std::string& message, const std::string& accept,
             const std::string& decline, std::function<void(bool)> answer) {
  // Shared, so both the dialog's callback and the early return below end in OneAnswer's once-only
  // give.
  auto once = std::make_shared<OneAnswer>(std::move(answer));
  auto dialogs = dialogs_of(app);
  if (!dialogs) return;  // dropping `once` answers false
  dialogs->ask(title, message, accept, decline, [once](bool yes) { once->give(yes); });
}

void tell(const AppHandle& app, const std::string& title, std::optional<std::string> message) {
  auto dialogs = dialogs_of(app);
  if (!dialogs) return;
  // The button text follows the current language.
  dialogs->tell(title, message ? *message : title, std::string(texts(persian(app)).ok));
}

void notify(const AppHandle& app, const std::string& body) {
  if (auto dialogs = dialogs_of(app)) dialogs->notify("Lorvane", body);
}

// ---- The service ----

std::shared_ptr<Service> Service::start(const AppHandle& app) {
  // The application keeps the service, and its stop hook calls stop, which also installs any kept
  // package.
  auto service = std::make_shared<Service>(app);
  app->manage(service);
  app->start({"update flow", {}, {}, [service] { service->stop(); }});
  return service;
}

Service::Service(const AppHandle& app)
    : app_(app), worker_("update flow", [this](Message& message) { handle(message); }) {}

Service::~Service() {
  stopping_.store(true);
  worker_.stop();
}

// exchange claims busy atomically. A second check while a flow runs, or any check after stop,
// returns false without starting a flow.
bool Service::check(bool manual) {
  if (stopped_.load() || busy_->exchange(true)) return false;
  flows_started_.fetch_add(1);
  // A flow that cannot be posted ends here, which clears the flag.
  post(Policy{manual, std::make_shared<FlowEnd>(busy_)});
  return true;
}

// A message the worker refuses is destroyed, which releases its FlowEnd and clears busy.
void Service::post(Message message) { (void)worker_.post(std::move(message)); }

void Service::handle(Message& message) {
  // If the application is gone, the message is dropped, and that also ends the flow.
  auto app = app_.lock();
  if (!app) return;
  std::visit(core::Overloads{[&](Policy& policy) { policy_step(app, policy); },
                             [&](Download& download) { download_step(app, download); },
                             [&](Install& install) {
                               install_and_restart(app, std::move(install.pending->update),
                                                   std::move(install.pending->package));
                             }},
             message);
}

void Service::policy_step(const AppHandle& app, const Policy& step) {
  const bool persian = update::persian(app);
  const Texts& t = texts(persian);
  auto s = settings(app);
  const std::string& version = s->version;
  auto block = ask_lorvane(*s, version, &stopping_);
  // Failures are shown only for a check the user asked for; automatic checks stay silent.
  if (!block) {
    if (step.manual) fail(app, t);
    return;
  }
  // An offer needs a reported version newer than the running one and no uptodate flag, e.g.
  // "1.4.0" against "1.3.9".
  const bool offer = block->currentVersion && is_newer(*block->currentVersion, version) && !block->uptodate;
  if (!offer) {
    if (step.manual) tell(app, std::string(t.uptodate_title), with_version(t.uptodate_message, version));
    return;
  }
  std::string message = with_version(t.offer_message, *block->currentVersion);
  // A description with visible text is appended after a blank line.
  if (block->description && !blank(*block->description)) message += "\n\n" + *block->description;
  // forceUpdate changes only the title; the Later button is still offered.
  const std::string title(block->forceUpdate ? t.offer_title_forced : t.offer_title);
  // Weak, so an open dialog does not keep the service alive. If the service is gone, the answer is
  // ignored and the Download is dropped, which ends the flow.
  std::weak_ptr<Service> self = weak_from_this();
  Download next{s, persian, step.end};
  confirm(app, title, message, std::string(t.update), std::string(t.later), [self, next](bool accepted) {
    if (auto service = self.lock()) service->offer_answered(accepted, next);
  });
}

// Declining drops next, and with it this flow's hold on busy.
void Service::offer_answered(bool accepted, Download next) {
  if (accepted) post(std::move(next));
}

void Service::download_step(const AppHandle& app, const Download& step) {
  const Texts& t = texts(step.persian);
  auto updater = SelfUpdater::obtain(step.settings, &stopping_);
  if (!updater) return fail(app, t);
  auto found = updater->check();
  // A failed check and a check that finds no release both show the error.
  if (!found || !*found) return fail(app, t);
  notify(app, std::string(t.downloading));
  auto package = updater->download(**found);
  if (!package) return fail(app, t);
  auto pending = std::make_shared<Pending>(Pending{std::move(**found), std::move(*package)});
  std::weak_ptr<Service> self = weak_from_this();
  Install next{std::move(pending), step.end};
  confirm(app, std::string(t.ready_title), std::string(t.ready_message), std::string(t.restart_now),
          std::string(t.later), [self, next](bool restart) {
            if (auto service = self.lock()) service->ready_answered(restart, next);
          });
}

void Service::ready_answered(bool restart, Install next) {
  if (restart) return post(std::move(next));
  // Later keeps the download for installation at exit, replacing any package kept before.
  keep(std::move(*next.pending));
}

void Service::install_and_restart(const AppHandle& app, Update update, Bytes package) {
  auto s = update.settings;
  auto updater = SelfUpdater::obtain(s, &stopping_);
  // A failed obtain becomes a failed status that carries its error.
  Status installed = updater ? updater->install(update, package) : Status(Failure{updater.error()});
  if (!installed) {
    tell(app, std::string(texts(persian(app)).error));
    return;
  }
  // A kept package that is not newer than the version just installed is discarded.
  drop_older_pending(update.version);
  package.clear();
  package.shrink_to_fit();
  // With the built-in settings, restart is exec_program, which replaces the process when it
  // succeeds.
  if (s->restart) s->restart(s->install_dir / s->program);
}

void Service::drop_older_pending(const std::string& installed_version) {
  std::lock_guard lock(pending_mutex_);
  if (!pending_) return;
  auto newer = semver_newer(pending_->update.version, installed_version);
  // A comparison that fails also drops the kept package.
  if (!newer || !*newer) pending_.reset();
}

void Service::keep(Pending pending) {
  std::optional<Pending> dropped;  // freed after the lock
  std::lock_guard lock(pending_mutex_);
  dropped = std::exchange(pending_, std::move(pending));
}

void Service::with_pending(const std::function<void(std::optional<Pending>&)>& f) {
  std::lock_guard lock(pending_mutex_);
  f(pending_);
}

void Service::install_pending_on_exit() {
  std::optional<Pending> taken;
  {
    std::lock_guard lock(pending_mutex_);
    // The package is taken out under the lock and installed outside it, so other users of the slot
    // never wait for the installation.
    taken = std::exchange(pending_, std::nullopt);
  }
  if (!taken) return;
  // Obtained without the stopping flag that the flow steps pass.
  auto updater = SelfUpdater::obtain(taken->update.settings);
  if (!updater) return;
  (void)updater->install(taken->update, taken->package);
}

void Service::stop() {
  // Only the first call goes on; later calls return at once.
  if (stopped_.exchange(true)) return;
  stopping_.store(true);
  worker_.stop();
  // Any kept package is installed after the transfers are told to stop and the worker is stopped.
  install_pending_on_exit();
}

// False when no Service is registered, or when it refuses the check.
bool check(const AppHandle& app, bool manual) {
  auto service = app->state<Service>();
  return service && service->check(manual);
}

}  // namespace lorvane::menu::update

// The update flow: policy, offer, download, and installation now or at exit.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

#include "core/runtime.h"
#include "menu/updater.h"
#include "menu/update.h"

#ifndef LORVANE_VERSION_TEXT
#define LORVANE_VERSION_TEXT "0.0.0"
#endif
#ifndef LORVANE_UPDATE_PUBLIC_KEY_TEXT
#define LORVANE_UPDATE_PUBLIC_KEY_TEXT ""
#endif

namespace lorvane::update {

namespace fs = std::filesystem;

// Holds the one update kept for installing at exit. ready_step fills it, install_and_restart drops
// it when it is not newer, and install_pending_on_exit takes it. Every access holds its mutex.
PendingSlot PENDING;

namespace {

// Each {version} in these texts is filled in by with_version.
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

// Clears BUSY when the last step of a flow lets go of it: at the end of every
// path, failures and dialogs that never answer included.
struct FlowEnd {
  // Every step of one flow shares a single FlowEnd, so BUSY turns false only when the last copy
  // goes.
  ~FlowEnd() { BUSY.store(false); }
};
using End = std::shared_ptr<FlowEnd>;

// Calls the answer once; a dialog that drops it unanswered counts as false.
class OneAnswer {
 public:
  explicit OneAnswer(std::function<void(bool)> fn) : fn_(std::move(fn)) {}
  // A dialog destroyed without an answer still answers no, which lets the flow's captured End go.
  ~OneAnswer() { give(false); }
  void give(bool yes) {
    // The exchange lets exactly one call of give or the destructor reach the function, even across
    // threads.
    if (done_.exchange(true)) return;
    // The function is moved out so that it and what it captures are released as soon as it
    // returns.
    auto fn = std::move(fn_);
    fn(yes);
  }

 private:
  std::function<void(bool)> fn_;
  std::atomic<bool> done_{false};
};

// Returns true for empty text too, so an empty description is left out like a blank one.
bool blank(const std::string& text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

std::shared_ptr<Dialogs> dialogs_of(const AppHandle& app) { return app->state<Dialogs>(); }

void fail(const AppHandle& app, const Texts& t) { tell(app, std::string(t.error)); }

// A pending update that is not newer than the one just installed must never
// be installed over it.
void drop_older_pending(const std::string& installed_version) {
  std::lock_guard lock(PENDING.mutex);
  if (!PENDING.value) return;
  auto newer = semver_newer(PENDING.value->update.version, installed_version);
  // Example: a pending 2.1.0 is dropped after 2.1.0 is installed, and a pending 2.2.0 is kept. A
  // version pair that cannot be compared is also dropped.
  if (!newer || !*newer) PENDING.value.reset();
}

void ready_step(const AppHandle& app, const Texts& t, Update update, Bytes package, End end) {
  // Shared so that the update and package reach whichever answer comes.
  auto pair = std::make_shared<Pending>(Pending{std::move(update), std::move(package)});
  confirm(app, std::string(t.ready_title), std::string(t.ready_message), std::string(t.restart_now),
          std::string(t.later), [app, pair, end](bool restart) {
            if (restart) {
              // end rides along, keeping BUSY set until the installation has finished.
              app->runtime().spawn_blocking([app, pair, end] {
                install_and_restart(app, std::move(pair->update), std::move(pair->package));
              });
              return;
            }
            std::lock_guard lock(PENDING.mutex);
            // Choosing Later keeps the update for install_pending_on_exit.
            PENDING.value = std::move(*pair);  // a pair left by an earlier flow is dropped
          });
}

void download_step(const AppHandle& app, const Texts& t, std::shared_ptr<const Settings> s, End end) {
  // Runs on a blocking thread: the updater checks again and downloads, and any failure ends in the
  // error dialog.
  auto updater = SelfUpdater::obtain(s);
  if (!updater) return fail(app, t);
  auto found = updater->check();
  if (!found || !*found) return fail(app, t);
  notify(app, std::string(t.downloading));
  auto package = updater->download(**found);
  if (!package) return fail(app, t);
  ready_step(app, t, std::move(**found), std::move(*package), std::move(end));
}

void policy_step(const AppHandle& app, bool manual, End end) {
  // The locale is read once, at the start of the flow. Holding the reference in callbacks works
  // because texts returns static tables.
  const Texts& t = texts(LOCALE_FA.load());
  auto s = settings(app);
  const std::string& version = s->version;
  auto block = ask_lorvane(*s, version);
  if (!block) {
    // Only a manual check reports a missing answer; an automatic one stays silent.
    if (manual) fail(app, t);
    return;
  }
  // An offer needs a current version newer than the running one and no uptodate flag. forceUpdate
  // changes only the title.
  const bool offer = block->currentVersion && is_newer(*block->currentVersion, version) && !block->uptodate;
  if (!offer) {
    if (manual) tell(app, std::string(t.uptodate_title), with_version(t.uptodate_message, version));
    return;
  }
  std::string message = with_version(t.offer_message, *block->currentVersion);
  if (block->description && !blank(*block->description)) message += "\n\n" + *block->description;
  const std::string title(block->forceUpdate ? t.offer_title_forced : t.offer_title);
  // On decline nothing is stored. end is released with this callback, which ends the flow.
  confirm(app, title, message, std::string(t.update), std::string(t.later), [app, &t, s, end](bool accepted) {
    if (!accepted) return;
    app->runtime().spawn_blocking([app, &t, s, end] { download_step(app, t, s, end); });
  });
}

// The program's own file, for the install folder and the restart.
fs::path own_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // An empty path when the link cannot be read, which leaves install_dir and program empty.
  return ec ? fs::path() : exe;
}

// Replaces this process with the program, with the arguments it was started with.
void exec_program(const fs::path& program) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // The arguments are separated by NUL bytes; for example, "a\0--b\0" splits into "a" and "--b".
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) args.push_back(program.string());
  // Only the first argument changes, to the new program's path.
  args[0] = program.string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // execv discards buffered output, so both streams are flushed first.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(program.c_str(), argv.data());
  // This is reached only when execv returns, which means it failed.
  std::fprintf(stderr, "[update] the new version could not be started\n");
}

// Chosen at compile time from the target architecture, as the platform text in Settings.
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

std::string with_version(std::string_view text, std::string_view version) {
  constexpr std::string_view kMark = "{version}";
  std::string out;
  for (std::size_t at = 0;;) {
    std::size_t hit = text.find(kMark, at);
    // Copies the text up to each mark, or the rest when no mark is left. Example: "Lorvane
    // {version} is…" with "1.2.3" gives "Lorvane 1.2.3 is…".
    out.append(text.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
    if (hit == std::string_view::npos) break;
    out.append(version);
    at = hit + kMark.size();
  }
  return out;
}

Settings built_in_settings() {
  Settings s;
  s.version = LORVANE_VERSION_TEXT;
  s.service = core::service_origin();
  s.files = core::update_origin();
  s.public_key = LORVANE_UPDATE_PUBLIC_KEY_TEXT;
  s.platform = platform_key();
  const fs::path program = own_program();
  s.install_dir = program.parent_path();
  s.program = program.filename().string();
  // The restart replaces this process with the installed program through exec_program.
  s.restart = exec_program;
  return s;
}

std::shared_ptr<const Settings> settings(const AppHandle& app) {
  // A registered Settings wins; otherwise a fresh one is built on each call.
  if (auto registered = app->state<Settings>()) return registered;
  return std::make_shared<const Settings>(built_in_settings());
}

void confirm(const AppHandle& app, const std::string& title, const std::string& message, const std::string& accept,
             const std::string& decline, std::function<void(bool)> answer) {
  auto once = std::make_shared<OneAnswer>(std::move(answer));
  auto dialogs = dialogs_of(app);
  if (!dialogs) return;  // dropping `once` answers false
  dialogs->ask(title, message, accept, decline, [once](bool yes) { once->give(yes); });
}

void tell(const AppHandle& app, const std::string& title, std::optional<std::string> message) {
  auto dialogs = dialogs_of(app);
  if (!dialogs) return;
  // Without a message, the title serves as both. The button follows the locale at the time of the
  // call.
  dialogs->tell(title, message ? *message : title, std::string(texts(LOCALE_FA.load()).ok));
}

void notify(const AppHandle& app, const std::string& body) {
  if (auto dialogs = dialogs_of(app)) dialogs->notify("Lorvane", body);
}

void check(const AppHandle& app, bool manual) {
  // The End made here travels through every step, so BUSY clears when the flow's last holder lets
  // it go.
  auto end = std::make_shared<FlowEnd>();
  app->runtime().spawn_blocking([app, manual, end] { policy_step(app, manual, end); });
}

void install_and_restart(const AppHandle& app, Update update, Bytes package) {
  auto s = update.settings;
  auto updater = SelfUpdater::obtain(s);
  // A failed obtain becomes a failed Status carrying its error.
  Status installed = updater ? updater->install(update, package) : Status(Failure{updater.error()});
  if (!installed) {
    tell(app, std::string(texts(LOCALE_FA.load()).error));
    return;
  }
  // After a success, a kept update that is not newer than this one can no longer replace it at
  // exit.
  drop_older_pending(update.version);
  package.clear();
  package.shrink_to_fit();
  if (s->restart) s->restart(s->install_dir / s->program);
}

void install_pending_on_exit() {
  // The lock is held through the installation, so no new pair can be stored meanwhile.
  std::lock_guard lock(PENDING.mutex);
  // The pair is taken out, so a second call finds nothing. Failures are ignored because the
  // program is exiting.
  std::optional<Pending> taken = std::exchange(PENDING.value, std::nullopt);
  if (!taken) return;
  auto updater = SelfUpdater::obtain(taken->update.settings);
  if (!updater) return;
  (void)updater->install(taken->update, taken->package);
}

}  // namespace lorvane::update

#pragma once

// The update flow: the service's policy decides whether an update is offered;
// the self-updater (updater.h) fetches, verifies and installs it. Dialogs and
// the notification go through the registered `Dialogs` service.
//
// Threads: the `Service` is shared: check(), busy() and keep() from any
// thread, its steps on its own worker, stop() once at the quit from any thread
// but that worker. `Dialogs` may answer on any thread. `Settings` are not
// changed once made and are shared by the flow's steps. The language of the
// texts is set and read from any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app.h"
#include "core/notifications.h"
#include "core/origin.h"
#include "core/result.h"
#include "core/worker.h"
#include "proxy/http/library_use.h"

namespace lorvane::menu::update {

using core::AppHandle;
using Bytes = std::vector<std::uint8_t>;

// ---- The policy answer ----

struct UpdateBlock {
  bool uptodate = false;
  bool forceUpdate = false;
  std::optional<std::string> currentVersion;
  std::optional<std::string> description;
};

// Reads the body of "/api/app/config" strictly: one JSON value, no key twice,
// every listed key of its type; other keys are skipped. Answers the `update`
// block (all defaults when missing).
Result<UpdateBlock> read_config(std::string_view body);

// True when version a is newer than b: up to three dot/dash/plus separated
// numbers compared in order, leading lower-case "v" removed.
bool is_newer(std::string_view a, std::string_view b);

// ---- Settings ----

// What the flow and the self-updater are configured with. Built from the
// build's settings unless the application has one registered (tests do).
struct Settings {
  std::string version;            // the running version
  core::Origin service;           // origin of "/api/app/config"
  core::Origin files;             // origin of the release manifest
  std::string public_key;         // base64 of the minisign public key file; empty: never install
  std::string ca_file;            // extra certificate authorities; empty: the system's
  std::string platform;           // key of this platform in the manifest
  std::filesystem::path install_dir;  // the folder the package replaces
  std::string program;            // the program's file name inside it
  std::string module = "liblorvane_program.so";  // loaded by the program as it starts: an update must carry it
  std::size_t manifest_cap = 256 * 1024;
  std::size_t package_cap = 512u * 1024 * 1024;
  std::uint64_t unpacked_cap = 2ull * 1024 * 1024 * 1024;
  // Starts the installed program in place of this one; does not return.
  std::function<void(const std::filesystem::path& program)> restart;
};

// The registered settings, or the build's.
std::shared_ptr<const Settings> settings(const AppHandle& app);
// The build's settings, with the application's service and update file
// origins.
Settings built_in_settings(const core::App& app);

// ---- Dialogs and the notification ----

// The desktop's dialog and notification services. `ask` shows two buttons
// and calls `answer` once, on any thread, with true for the accept button;
// dropping `answer` uncalled counts as false. `tell` shows one button and does
// not wait. `notify` posts a notification; failures are ignored.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void ask(const std::string& title, const std::string& message, const std::string& accept,
                   const std::string& decline, std::function<void(bool)> answer) = 0;
  virtual void tell(const std::string& title, const std::string& message, const std::string& button) = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

// Message dialogs of GTK; notifications posted to the given service (none:
// not shown).
std::shared_ptr<Dialogs> desktop_dialogs(std::shared_ptr<core::Notifications> notifications);

// The two-button dialog; `answer` gets false for the decline button and for a
// dialog closed without an answer.
void confirm(const AppHandle& app, const std::string& title, const std::string& message, const std::string& accept,
             const std::string& decline, std::function<void(bool)> answer);
// The one-button dialog; without a message the title is the message too.
void tell(const AppHandle& app, const std::string& title, std::optional<std::string> message = std::nullopt);
// A notification titled "Lorvane".
void notify(const AppHandle& app, const std::string& body);

// ---- Texts ----

struct Texts {
  std::string_view offer_title, offer_title_forced, offer_message, update, later, downloading, ready_title,
      ready_message, restart_now, uptodate_title, uptodate_message, error, ok;
};
const Texts& texts(bool persian);
// Every "{version}" of text replaced by version.
std::string with_version(std::string_view text, std::string_view version);

// The language of the texts: Persian once the last language choice made them
// so, English before any. The menu's language choices set it. Any thread.
void set_persian(const AppHandle& app, bool persian);
bool persian(const AppHandle& app);

// ---- The flow ----

// One release found by the self-updater.
struct Update {
  std::string version;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  std::shared_ptr<const Settings> settings;
};

struct Pending {
  Update update;
  Bytes package;
};

// Sends the policy request for the running version; a set `cancel` ends it at
// once. Blocks.
Result<UpdateBlock> ask_lorvane(const Settings& settings, const std::string& version,
                                const std::atomic<bool>* cancel = nullptr);

// The update flow as a service the application owns. One worker thread runs
// the flow's steps (the policy request; the release manifest, the package and
// its verification; the install) from a typed inbox, so that no command, menu
// item or dialog answer waits for the network or the disk. One flow at a
// time: a starter claims the service's busy flag with one exchange, and the
// flow clears it when its last step lets go of it (every path, failures and
// dialogs that never answer included). At quit the transfers end at once, the
// worker is joined, and an update left for the exit is installed.
class Service : public std::enable_shared_from_this<Service> {
 public:
  // Makes the service, registers it with the application and its stop with
  // the application's shutdown.
  static std::shared_ptr<Service> start(const AppHandle& app);

  explicit Service(const AppHandle& app);
  // Ends the transfers and joins the worker; installs nothing.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts a flow unless one runs; true when it started. Never waits. Any
  // thread.
  bool check(bool manual);
  // True while a flow runs.
  bool busy() const { return busy_->load(); }
  // The flows check() has started so far.
  std::uint64_t flows_started() const { return flows_started_.load(); }

  // Leaves a downloaded, verified update for the exit; one left by an earlier
  // flow is dropped. Any thread; never waits for I/O.
  void keep(Pending pending);
  // Runs `f` on the update left for the exit, under the service's lock (held
  // for nothing else than reading or replacing it).
  void with_pending(const std::function<void(std::optional<Pending>&)>& f);
  // Installs the update left for the exit; failures are ignored. Blocks.
  void install_pending_on_exit();

  // The quit: the flow's transfers end at once, the worker stops (waiting
  // steps are dropped, which ends the flow) and is joined, then the update
  // left for the exit is installed. Once; not from the worker itself.
  void stop();

 private:
  using End = std::shared_ptr<void>;
  struct Policy {
    bool manual = false;
    End end;
  };
  struct Download {
    std::shared_ptr<const Settings> settings;
    bool persian = false;
    End end;
  };
  struct Install {
    std::shared_ptr<Pending> pending;
    End end;
  };
  using Message = std::variant<Policy, Download, Install>;

  void handle(Message& message);
  void policy_step(const AppHandle& app, const Policy& step);
  // The offer's answer, on whichever thread the dialog gives it: accepted,
  // the download is posted.
  void offer_answered(bool accepted, Download next);
  void download_step(const AppHandle& app, const Download& step);
  // The answer to "update ready", on whichever thread the dialog gives it:
  // the install now, or the update kept for the exit.
  void ready_answered(bool restart, Install next);
  void install_and_restart(const AppHandle& app, Update update, Bytes package);
  // Drops a pending update that is not newer than the one just installed.
  void drop_older_pending(const std::string& installed_version);
  void post(Message message);

  std::weak_ptr<core::App> app_;
  // Shared with each flow's end marker, which may outlive the service in a
  // dialog that is never answered.
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> stopping_{false};  // ends the flow's transfers
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> flows_started_{0};
  std::mutex pending_mutex_;
  std::optional<Pending> pending_;
  proxy::http::LibraryUse http_library_;  // for the flow's transfers
  core::Worker<Message> worker_;  // last: starts once the rest is built
};

// Starts a flow with the application's update service unless one runs (as
// the command `update_check`, the menu item and the automatic check do);
// true when it started. Never waits. Any thread.
bool check(const AppHandle& app, bool manual);

}  // namespace lorvane::menu::update

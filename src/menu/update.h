#pragma once

// The update flow: the service's policy decides whether an update is offered;
// the self-updater (updater.h) fetches, verifies and installs it. Dialogs and
// the notification go through the registered `Dialogs` service.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/notifications.h"
#include "core/origin.h"
#include "core/result.h"

namespace lorvane::update {

using core::AppHandle;
using Bytes = std::vector<std::uint8_t>;

// True while an update flow runs. A starter claims it with one exchange and
// starts a flow only when it was false; the flow clears it when it ends.
inline std::atomic<bool> BUSY{false};
// True when the last language choice was exactly "fa": the flow's texts are
// then Persian.
inline std::atomic<bool> LOCALE_FA{false};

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
// The build's settings.
Settings built_in_settings();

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

// An update downloaded and left for the exit.
struct PendingSlot {
  std::mutex mutex;
  std::optional<Pending> value;
};
extern PendingSlot PENDING;

// Sends the policy request for the running version.
Result<UpdateBlock> ask_lorvane(const Settings& settings, const std::string& version);

// Runs one update flow without waiting for it, and clears BUSY when it ends
// (every path, failures and unanswered dialogs included). The caller has
// claimed BUSY. Any thread.
void check(const AppHandle& app, bool manual);

// Verifies and installs the package, then restarts; on failure shows the
// error dialog and drops both.
void install_and_restart(const AppHandle& app, Update update, Bytes package);

// Installs the update left for the exit; failures are ignored.
void install_pending_on_exit();

// Ends the flow's transfers at once, so that the exit never waits for a
// download; called as the event loop ends, before the runtime stops.
inline std::atomic<bool> STOPPING{false};
inline void stop_transfers() { STOPPING.store(true); }

}  // namespace lorvane::update

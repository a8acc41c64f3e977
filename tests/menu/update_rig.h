/*
 * Builds the fixtures the update tests combine: a signing key whose public key and signatures come
 * out as base64 of minisign text files, gzip-compressed tar packages built in memory, an install
 * folder as an earlier install left it, a loopback HTTPS server and a scripted dialog service. A
 * test typically puts a package and its signature on HttpsServer routes, points the update code at
 * origin() and certificate(), and reads back requests() and shown(). The server and the dialogs
 * share their state between the test thread and the threads that call them, so each keeps it
 * behind its own mutex. A held route or a held dialog waits until the test calls release() or
 * answer_held().
 */
#pragma once

// What the update tests build on: a signing key pair made by the test, .tar.gz
// packages, a loopback HTTPS server with a certificate of its own, and a
// dialog service that answers as a test scripts it.

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "menu/update/minisign/minisign.h"
#include "menu/update/update.h"

namespace lorvane::test {

using Bytes = std::vector<std::uint8_t>;

// The characters are taken as raw bytes, so this can wrap text that is itself base64, as the
// signature and key files need.
inline std::string b64(const std::string& s) {
  return menu::update::minisign::base64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline std::string b64(const Bytes& b) { return menu::update::minisign::base64_encode(b.data(), b.size()); }

// An Ed25519 key pair in the minisign formats.
class SigningKey {
 public:
  // The 8 random id bytes go into the public key and every signature, so a verifier can match a
  // signature to its key. Copying is deleted because the destructor frees key_, and two copies
  // would free it twice.
  SigningKey() {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    RAND_bytes(id_, sizeof id_);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // Base64 of the public key file, as the build setting holds it.
  std::string public_key_setting() const {
    // The key line is the tag "Ed", the 8-byte id and the 32-byte raw key, 42 bytes in all; it is
    // base64-encoded into the second line of the file, and the whole two-line file is then
    // base64-encoded again.
    std::uint8_t pk[32];
    size_t n = sizeof pk;
    EVP_PKEY_get_raw_public_key(key_, pk, &n);
    Bytes line = {'E', 'd'};
    line.insert(line.end(), id_, id_ + 8);
    line.insert(line.end(), pk, pk + 32);
    return b64("untrusted comment: minisign public key of the tests\n" + b64(line) + "\n");
  }

  // Base64 of a signature file for data; `prehashed` signs its BLAKE2b-512.
  std::string sign(const Bytes& data, bool prehashed = true, const std::string& comment = "timestamp:1 file:pkg") const {
    // With prehashed the 64-byte BLAKE2b-512 digest is signed and the tag is "ED"; otherwise the
    // data itself is signed under "Ed".
    Bytes message = data;
    if (prehashed) {
      std::uint8_t hash[64];
      unsigned len = 0;
      EVP_Digest(data.data(), data.size(), hash, &len, EVP_blake2b512(), nullptr);
      message.assign(hash, hash + 64);
    }
    // The signature line holds the tag, the id and the 64-byte signature, 74 bytes in all.
    Bytes sig = raw_sign(message);
    Bytes line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), id_, id_ + 8);
    line.insert(line.end(), sig.begin(), sig.end());
    // The global signature covers the first signature followed by the trusted comment text, so
    // changing either one makes it fail to verify.
    Bytes global_message = sig;
    global_message.insert(global_message.end(), comment.begin(), comment.end());
    Bytes global = raw_sign(global_message);
    return b64("untrusted comment: signature from the tests\n" + b64(line) + "\ntrusted comment: " + comment + "\n" +
               b64(global) + "\n");
  }

 private:
  // Ed25519 is used through EVP_DigestSign with no digest, because it signs the whole message in
  // one pass; the result is always placed in a 64-byte buffer.
  Bytes raw_sign(const Bytes& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    size_t len = 64;
    Bytes sig(64);
    EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  // Owned by this object and freed in the destructor.
  EVP_PKEY* key_ = nullptr;
  std::uint8_t id_[8];
};

// One entry of a test package.
struct TarEntry {
  // content is used only by File and target only by Link and HardLink; each factory sets the mode
  // for its kind, such as 0755 for folders and 0777 for symlinks.
  enum Type { File, Folder, Link, HardLink, Fifo };
  std::string name;
  std::string content;  // regular files
  Type type = File;
  std::string target;   // links
  int mode = 0644;

  static TarEntry file(std::string name, std::string content, int mode = 0644) {
    return TarEntry{std::move(name), std::move(content), File, {}, mode};
  }
  static TarEntry folder(std::string name) { return TarEntry{std::move(name), {}, Folder, {}, 0755}; }
  static TarEntry link(std::string name, std::string target) {
    return TarEntry{std::move(name), {}, Link, std::move(target), 0777};
  }
  static TarEntry hard_link(std::string name, std::string target) {
    return TarEntry{std::move(name), {}, HardLink, std::move(target), 0644};
  }
  static TarEntry fifo(std::string name) { return TarEntry{std::move(name), {}, Fifo, {}, 0644}; }
};

// The archive is written into a fixed buffer that libarchive fills and reports in used; the buffer
// is then cut down to used. Room is 1 MiB plus, for each entry, its content, 1% of it and 1 KiB:
// two 10000-byte files give 1048576 + 2 × (10000 + 100 + 1024) = 1070824 bytes.
inline Bytes tar_gz(const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  size_t room = 1024 * 1024;
  for (const auto& e : entries) room += e.content.size() + e.content.size() / 100 + 1024;
  Bytes out(room);
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case TarEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::Link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.target.c_str());
        break;
      case TarEntry::HardLink:
        // A hard link is a regular-file header naming its target; it has no size and no data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.target.c_str());
        break;
      case TarEntry::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(a, entry);
    // Only regular files with content get a data block; an empty file is a header alone.
    if (e.type == TarEntry::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A well-formed package of the install folder for `version`.
inline Bytes program_package(const std::string& version) {
  // Each file's text includes the version, so a test can tell which version ended up installed;
  // lib/current is a relative symlink inside the package.
  return tar_gz({TarEntry::file("lorvane_desktop", "#!/bin/sh\necho " + version + "\n", 0755),
                 TarEntry::file("liblorvane_program.so", "module " + version), TarEntry::folder("lib"),
                 TarEntry::file("lib/version.txt", version), TarEntry::link("lib/current", "version.txt")});
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  // Parents are created first, so nested paths such as lib/version.txt can be written into an
  // empty folder.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// An install folder as an earlier install left it: the program, its module,
// lib/version.txt and the list of those files.
inline void installed_folder(const std::filesystem::path& dir, const std::string& version) {
  // The program text here differs from the script in program_package, so a test can tell an old
  // file from a newly installed one.
  write_text(dir / "lorvane_desktop", version + " program");
  std::filesystem::permissions(dir / "lorvane_desktop", std::filesystem::perms(0755));
  write_text(dir / "liblorvane_program.so", "module " + version);
  write_text(dir / "lib" / "version.txt", version);
  // The list names the lib folder and the three files, sorted, one per line.
  write_text(dir / ".lorvane-installed", "lib\nlib/version.txt\nliblorvane_program.so\nlorvane_desktop\n");
}

// An HTTPS server on 127.0.0.1 with a self-signed certificate made for it.
class HttpsServer {
 public:
  explicit HttpsServer(const std::filesystem::path& dir) : cert_(dir / "cert.pem"), key_(dir / "key.pem") {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                            " -addext basicConstraints=critical,CA:TRUE -keyout '" +
                            key_.string() + "' -out '" + cert_.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    // Every GET is recorded under the mutex before any lookup, so requests() also lists the ones
    // that got a 404. Routes are looked up by exact path, and the route is copied, so a later
    // route() call does not change an answer already under way.
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Route route;
      {
        std::unique_lock lock(mutex_);
        requests_.push_back(req.path + (req.params.empty() ? "" : "?") + query_of(req));
        auto it = routes_.find(req.path);
        if (it == routes_.end()) {
          res.status = 404;
          return;
        }
        route = it->second;
        // A held route answers once the test lets go of it (or the server ends).
        if (route.held) released_.wait(lock, [this] { return !holding_; });
      }
      // The delay runs after the lock has been let go, so a slow route does not hold up other
      // requests. Every body, package bytes included, is sent as application/json.
      if (route.delay.count() > 0) std::this_thread::sleep_for(route.delay);
      res.status = route.status;
      res.set_content(route.body, "application/json");
    });
    // Binding happens before the thread starts, so the port, and with it origin(), is known when
    // the constructor returns; the wait on is_running keeps a test's first request from arriving
    // before listening has begun.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Held handlers are let go first, because a handler still waiting on released_ would keep stop()
  // and join() from finishing.
  ~HttpsServer() {
    release();
    server_->stop();
    thread_.join();
  }

  // This replaces any earlier route for the path, and since Route is rebuilt, it also clears any
  // hold on it.
  void route(const std::string& path, std::string body, int status = 200,
             std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mutex_);
    routes_[path] = Route{status, std::move(body), delay};
  }
  void route(const std::string& path, const Bytes& body) { route(path, std::string(body.begin(), body.end())); }
  // Requests of `path` get no answer until release().
  void hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    routes_[path].held = true;
    holding_ = true;
  }
  // The flag is cleared under the lock and the waiters are woken afterwards, so each waiter
  // rechecks holding_ and sees false.
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    released_.notify_all();
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& certificate() const { return cert_; }

 private:
  struct Route {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool held = false;
  };
  // Keys are written in this fixed order: a request with userVersion=2&platform=x is recorded as
  // "platform=x&userVersion=2". If the request has parameters but none of these three, it is
  // recorded as the path followed by a bare "?".
  static std::string query_of(const httplib::Request& req) {
    // The raw query is not kept; the tests read the keys they set.
    std::string out;
    for (const char* key : {"platform", "userVersion", "policyVersion"}) {
      if (!req.has_param(key)) continue;
      if (!out.empty()) out += "&";
      out += std::string(key) + "=" + req.get_param_value(key);
    }
    return out;
  }
  std::filesystem::path cert_, key_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
  bool holding_ = false;
  std::condition_variable released_;
};

// A dialog service that records what it shows and answers the two-button
// dialogs from a script: true, false, or no answer at all (the dialog goes
// away), or held until the test answers.
class ScriptedDialogs : public menu::update::Dialogs {
 public:
  // Each ask() uses up one reply from the front of the script; once the script is empty, every ask
  // is declined.
  enum class Reply { Accept, Decline, Vanish, Hold };
  struct Shown {
    std::string kind;  // "ask", "tell", "notify"
    std::string title, message, accept, decline;
  };

  void ask(const std::string& title, const std::string& message, const std::string& accept,
           const std::string& decline, std::function<void(bool)> answer) override {
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      shown_.push_back({"ask", title, message, accept, decline});
      reply = script_.empty() ? Reply::Decline : script_.front();
      if (!script_.empty()) script_.pop_front();
      // Only one callback is held at a time; a second Hold replaces the first, which then never
      // gets an answer.
      if (reply == Reply::Hold) {
        held_ = std::move(answer);
        return;
      }
    }
    // The callback runs after the lock has been let go, so it can call tell() or notify() on this
    // object without deadlocking.
    if (reply == Reply::Accept) answer(true);
    if (reply == Reply::Decline) answer(false);
    // Vanish: `answer` is dropped here without a call.
  }
  // The button text is kept in the accept field.
  void tell(const std::string& title, const std::string& message, const std::string& button) override {
    std::lock_guard lock(mutex_);
    shown_.push_back({"tell", title, message, button, ""});
  }
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    shown_.push_back({"notify", title, body, "", ""});
  }

  // This replaces whatever is left of an earlier script.
  void script(std::initializer_list<Reply> replies) {
    std::lock_guard lock(mutex_);
    script_.assign(replies.begin(), replies.end());
  }
  // Answers a held dialog.
  void answer_held(bool yes) {
    std::function<void(bool)> f;
    {
      std::lock_guard lock(mutex_);
      f = std::move(held_);
      held_ = nullptr;
    }
    if (f) f(yes);
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // Only the record of what was shown is cleared; the script and any held answer stay as they are.
  void clear() {
    std::lock_guard lock(mutex_);
    shown_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Reply> script_;
  std::vector<Shown> shown_;
  std::function<void(bool)> held_;
};

}  // namespace lorvane::test

// Signatures, and unpacking and swapping in an update package.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

#include "menu/update/minisign/minisign.h"
#include "menu/update/package.h"
#include "support/temp_dir.h"
#include "update_rig.h"

namespace lorvane::menu::update {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::read_text;
using test::TarEntry;
using test::tar_gz;
using test::write_text;

// Covers both signing modes. A signature verifies only the exact bytes it was made for, and only
// with the signer's public key.
TEST(Signature, VerifiesOnlyTheSignedBytesWithTheRightKey) {
  test::SigningKey key, other;
  const Bytes data = {1, 2, 3, 4, 5};
  auto pub = minisign::read_public_key(key.public_key_setting());
  ASSERT_TRUE(pub.ok());
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed);
    auto sig = minisign::read_signature(key.sign(data, prehashed));
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(minisign::verify(*pub, *sig, data.data(), data.size()).ok());
    Bytes changed = data;
    // Flips the lowest bit of the third byte.
    changed[2] ^= 1;
    EXPECT_FALSE(minisign::verify(*pub, *sig, changed.data(), changed.size()).ok());
    auto foreign = minisign::read_signature(other.sign(data, prehashed));
    ASSERT_TRUE(foreign.ok());
    EXPECT_FALSE(minisign::verify(*pub, *foreign, data.data(), data.size()).ok());
  }
  // A changed trusted comment fails the global signature.
  auto sig = minisign::read_signature(key.sign(data));
  ASSERT_TRUE(sig.ok());
  // The trusted comment is covered by the global signature, so appending even one character must
  // make verify fail.
  sig->trusted_comment += "x";
  EXPECT_FALSE(minisign::verify(*pub, *sig, data.data(), data.size()).ok());

  // Empty input, characters outside base64, and a string of valid base64 characters that is not a
  // key or signature must each be refused by both readers.
  for (const char* bad : {"", "!!!!", "dW50cnVzdGVk"}) {
    EXPECT_FALSE(minisign::read_public_key(bad).ok());
    EXPECT_FALSE(minisign::read_signature(bad).ok());
  }
}

TEST(Base64, RoundTripsAndRefusesOtherCharacters) {
  // Lengths 0 through 4 cover input with no padding and with one or two padding characters after
  // encoding.
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10"}) {
    auto back = minisign::base64_decode(test::b64(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(back->begin(), back->end()), s);
  }
  // Refused: '$' lies outside the alphabet, and "abcde" has five characters, which is not a whole
  // number of four-character groups.
  EXPECT_FALSE(minisign::base64_decode("ab$d").has_value());
  EXPECT_FALSE(minisign::base64_decode("abcde").has_value());
}

// A temporary root holding opt/lorvane, laid out as an installed version 0.3.9. Each instance is
// independent of the others.
struct InstallFolder {
  test::TempDir root;
  fs::path dir = root / "opt" / "lorvane";
  InstallFolder() { test::installed_folder(dir, "0.3.9"); }
  // The folder's files and contents, to see that nothing changed.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
      out[e.path().lexically_relative(dir).string()] = e.is_regular_file() ? read_text(e.path()) : "<dir>";
    return out;
  }
  // Lists the parent folder, sorted, so any staging or backup folder the install leaves beside the
  // program shows up.
  std::vector<std::string> beside() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir.parent_path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The default cap is 1 << 20, that is 1048576 unpacked bytes. exchange picks between the swap of
  // the whole folder and the entry-by-entry replacement.
  Status install(const Bytes& package, std::uint64_t cap = 1 << 20, bool exchange = true) const {
    return install_package(package, dir, "lorvane_desktop", "liblorvane_program.so", cap, exchange);
  }
};

TEST(Package, InstallsAWholeFolderInPlaceWithOrWithoutTheExchange) {
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "entry by entry");
    InstallFolder folder;
    // Files of the old version: a folder's file, a file that becomes a folder,
    // a folder gone from the new version.
    test::write_text(folder.dir / "lib" / "stale.txt", "from the old version");
    test::write_text(folder.dir / "share", "a file");
    test::write_text(folder.dir / "old" / "x", "x");
    // The list names every entry of the old install, which lets the update replace the folder.
    test::write_text(folder.dir / ".lorvane-installed",
                     "lib\nlib/stale.txt\nlib/version.txt\nliblorvane_program.so\nlorvane_desktop\n"
                     "old\nold/x\nshare\n");
    using E = TarEntry;
    const Bytes package = tar_gz({E::file("lorvane_desktop", "0.4.0 program", 0755),
                                  E::file("liblorvane_program.so", "module 0.4.0"), E::folder("lib"),
                                  E::file("lib/version.txt", "0.4.0"), E::link("lib/current", "version.txt"),
                                  E::file("share/icon", "icon")});
    auto st = folder.install(package, 1 << 20, exchange);
    ASSERT_TRUE(st.ok()) << st.error();
    // Afterwards only the package's entries remain, and the list is rewritten to name exactly
    // them. stale.txt and old are gone, and share is now a folder.
    EXPECT_EQ(folder.snapshot(), (std::map<std::string, std::string>{
                                     {".lorvane-installed",
                                      "lib\nlib/current\nlib/version.txt\nliblorvane_program.so\nlorvane_desktop\n"
                                      "share\nshare/icon\n"},
                                     {"lib", "<dir>"},
                                     {"lib/current", "0.4.0"},  // the link inside the tree
                                     {"lib/version.txt", "0.4.0"},
                                     {"liblorvane_program.so", "module 0.4.0"},
                                     {"lorvane_desktop", "0.4.0 program"},
                                     {"share", "<dir>"},
                                     {"share/icon", "icon"},
                                 }));
    struct stat s{};
    ASSERT_EQ(::stat((folder.dir / "lorvane_desktop").c_str(), &s), 0);
    // The program's 0755 mode survives unpacking.
    EXPECT_TRUE(s.st_mode & S_IXUSR);
    EXPECT_EQ(folder.beside(), std::vector<std::string>{"lorvane"});  // nothing left beside it
    // The list it wrote lets the next update in.
    auto again = folder.install(test::program_package("0.5.0"), 1 << 20, exchange);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(read_text(folder.dir / "lib" / "version.txt"), "0.5.0");
  }
}

TEST(Package, InstallsOnlyIntoAFolderOfTheProgramsOwn) {
  const std::string refused =
      "the program's folder holds other files, and an update replaces the whole folder: "
      "install the program in a folder of its own to update it";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> arrange;
    std::string error;  // empty: installed
  };
  // Without a list, a folder holding only the program, its module and its resources is accepted.
  // Any other file, with or without a list, refuses the install and leaves the folder as it was.
  const Case cases[] = {
      {"the program and its module alone, before any install",
       [](const fs::path& d) {
         fs::remove_all(d / "lib");
         fs::remove(d / ".lorvane-installed");
       },
       ""},
      {"the program, its module and its resources, before any install",
       [](const fs::path& d) {
         fs::remove_all(d / "lib");
         fs::remove(d / ".lorvane-installed");
         write_text(d / "resources" / "libonnxruntime.so.1", "runtime");
       },
       ""},
      {"a build tree around the program",
       [](const fs::path& d) {
         fs::remove(d / ".lorvane-installed");
         write_text(d / "CMakeFiles" / "a.o", "object");
       },
       refused},
      {"a file put in a folder the install made", [](const fs::path& d) { write_text(d / "lib" / "mine.txt", "x"); },
       refused},
      {"a file put beside the program", [](const fs::path& d) { write_text(d / "notes.txt", "x"); }, refused},
      {"a list that is a folder",
       [](const fs::path& d) {
         fs::remove(d / ".lorvane-installed");
         fs::create_directory(d / ".lorvane-installed");
       },
       "the list of the program's files is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallFolder folder;
    c.arrange(folder.dir);
    // Taken after arranging, so a refusal must leave the arranged state exactly as it was.
    const auto before = folder.snapshot();
    auto st = folder.install(test::program_package("0.4.0"));
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error();
      EXPECT_EQ(read_text(folder.dir / "lib" / "version.txt"), "0.4.0");
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), c.error);
      EXPECT_EQ(folder.snapshot(), before);
    }
    // Whether installed or refused, nothing may be left beside the folder.
    EXPECT_EQ(folder.beside(), std::vector<std::string>{"lorvane"});
  }
}

TEST(Package, UnsafeOrBrokenPackagesLeaveTheFolderUnchanged) {
  using E = TarEntry;
  const TarEntry program = E::file("lorvane_desktop", "new", 0755);
  const TarEntry module = E::file("liblorvane_program.so", "new module");
  const std::string out_link = "the package holds a link out of its folder";
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;  // after the program and its module
    std::string error;
  };
  // Each entry breaks one rule, and each must leave the folder unchanged. The chain of links is
  // refused in both entry orders, so the check does not depend on the order entries arrive. "write
  // through a link" is different: its link points inside, and it fails only while unpacking.
  std::vector<Case> cases = {
      {"absolute path", {E::file("/tmp/lorvane-evil", "x")}, "the package holds a path outside its folder"},
      {"dot-dot", {E::file("lib/../../evil", "x")}, "the package holds a path outside its folder"},
      {"link out by dot-dot", {E::folder("lib"), E::link("lib/out", "../../x")}, out_link},
      {"absolute link", {E::link("etc", "/etc")}, out_link},
      {"a chain of links out", {E::folder("deep"), E::link("deep/l", ".."), E::link("b", "deep/l/../..")}, out_link},
      {"a chain made in the other order", {E::link("b", "deep/l/../.."), E::folder("deep"), E::link("deep/l", "..")},
       out_link},
      {"a link through a link to its parent", {E::link("up", "."), E::link("c", "up/up/..")}, out_link},
      {"a loop of links", {E::link("x", "y"), E::link("y", "x")}, out_link},
      {"write through a link", {E::link("l", "."), E::file("l/lorvane_desktop", "x")},
       "the package could not be unpacked"},
      {"hard link", {E::hard_link("h", "lorvane_desktop")}, "the package holds a hard link"},
      {"named pipe", {E::fifo("p")}, "the package holds a special file"},
      {"too large unpacked", {E::file("big", std::string(4096, 'x'))}, "the package unpacks larger than allowed"},
  };
  // The program and the module go first, so each case fails for its own entry and not for a
  // missing program.
  auto with_program = [&](std::vector<TarEntry> rest) {
    rest.insert(rest.begin(), {program, module});
    return tar_gz(rest);
  };
  struct Whole {
    const char* what;
    Bytes package;
    std::string error;
  };
  std::vector<Whole> all;
  for (auto& c : cases) all.push_back({c.what, with_program(c.entries), c.error});
  all.push_back({"no program", tar_gz({module, E::file("lib/version.txt", "0.4.0")}), "the package holds no program"});
  // A program without the execute bit, or one that is only a link, counts as no program.
  all.push_back({"program not executable", tar_gz({E::file("lorvane_desktop", "new", 0644), module}),
                 "the package holds no program"});
  all.push_back({"program is a link", tar_gz({E::file("bin", "new", 0755), E::link("lorvane_desktop", "bin"), module}),
                 "the package holds no program"});
  all.push_back({"no module", tar_gz({program, E::file("lib/version.txt", "0.4.0")}),
                 "the package lacks liblorvane_program.so, which the program needs"});
  all.push_back({"not an archive", Bytes{'n', 'o', 'p', 'e'}, "the package is not a .tar.gz"});
  Bytes truncated = test::program_package("0.4.0");
  // Halving a valid package cuts the gzip stream, and the result is reported the same way as
  // non-archive bytes.
  truncated.resize(truncated.size() / 2);
  all.push_back({"truncated", truncated, "the package is not a .tar.gz"});
  for (auto& c : all) {
    SCOPED_TRACE(c.what);
    InstallFolder folder;
    const auto before = folder.snapshot();
    // The 1024-byte cap is what the "too large unpacked" case relies on.
    auto st = folder.install(c.package, 1024);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(folder.snapshot(), before);
    EXPECT_EQ(folder.beside(), std::vector<std::string>{"lorvane"});
    // The absolute-path case must not have written outside the folder.
    EXPECT_FALSE(fs::exists("/tmp/lorvane-evil"));
  }
}

TEST(Package, LeftoversOfAnInterruptedInstallGoAtTheNextStart) {
  test::TempDir root;
  const fs::path dir = root / "lorvane";
  write_text(dir / "lorvane_desktop", "program");
  // The survivors show that only ".lorvane.update-" followed by six characters, and
  // ".lorvane.old", are removed. "toolong1" has eight characters, ".other" has a different prefix,
  // and the last name lacks the leading dot.
  for (const char* name : {".lorvane.update-a1B2c3", ".lorvane.old", ".lorvane.update-toolong1", ".other.update-a1B2c3",
                           "lorvane.update-a1B2c3"})
    write_text(root / name / "f", "x");
  // The link's name matches the removed pattern, yet the link stays and its target is not touched.
  fs::create_symlink(dir, root / ".lorvane.update-link12");  // a link is not ours to follow
  remove_interrupted_installs(dir);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(root.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".lorvane.update-link12", ".lorvane.update-toolong1",
                                            ".other.update-a1B2c3", "lorvane", "lorvane.update-a1B2c3"}));
  // The program's folder itself is untouched.
  EXPECT_EQ(read_text(dir / "lorvane_desktop"), "program");
}

}  // namespace
}  // namespace lorvane::menu::update

// Signatures, and unpacking and swapping in an update package.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "menu/minisign.h"
#include "menu/updater.h"
#include "support/temp_dir.h"
#include "update_rig.h"

namespace lorvane::update {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::read_text;
using test::TarEntry;
using test::tar_gz;
using test::write_text;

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
    changed[2] ^= 1;
    EXPECT_FALSE(minisign::verify(*pub, *sig, changed.data(), changed.size()).ok());
    auto foreign = minisign::read_signature(other.sign(data, prehashed));
    ASSERT_TRUE(foreign.ok());
    EXPECT_FALSE(minisign::verify(*pub, *foreign, data.data(), data.size()).ok());
  }
  // A changed trusted comment fails the global signature.
  auto sig = minisign::read_signature(key.sign(data));
  ASSERT_TRUE(sig.ok());
  sig->trusted_comment += "x";
  EXPECT_FALSE(minisign::verify(*pub, *sig, data.data(), data.size()).ok());

  for (const char* bad : {"", "!!!!", "dW50cnVzdGVk"}) {
    EXPECT_FALSE(minisign::read_public_key(bad).ok());
    EXPECT_FALSE(minisign::read_signature(bad).ok());
  }
}

TEST(Base64, RoundTripsAndRefusesOtherCharacters) {
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10"}) {
    auto back = minisign::base64_decode(test::b64(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(back->begin(), back->end()), s);
  }
  EXPECT_FALSE(minisign::base64_decode("ab$d").has_value());
  EXPECT_FALSE(minisign::base64_decode("abcde").has_value());
}

struct InstallFolder {
  test::TempDir root;
  fs::path dir = root / "opt" / "lorvane";
  InstallFolder() {
    write_text(dir / "lorvane_desktop", "old program");
    ::chmod((dir / "lorvane_desktop").c_str(), 0755);
    write_text(dir / "lib" / "version.txt", "0.3.9");
  }
  // The folder's files and contents, to see that nothing changed.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
      out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? read_text(e.path()) : "<dir>";
    return out;
  }
  std::vector<std::string> beside() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir.parent_path())) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(Package, InstallsAWholeFolderInPlace) {
  InstallFolder folder;
  write_text(folder.dir / "lib" / "stale.txt", "from the old version");
  auto st = install_package(test::program_package("0.4.0"), folder.dir, "lorvane_desktop", 1 << 20);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(read_text(folder.dir / "lib" / "version.txt"), "0.4.0");
  EXPECT_EQ(read_text(folder.dir / "lib" / "current"), "0.4.0");  // the link inside the tree
  EXPECT_FALSE(fs::exists(folder.dir / "lib" / "stale.txt"));
  struct stat s{};
  ASSERT_EQ(::stat((folder.dir / "lorvane_desktop").c_str(), &s), 0);
  EXPECT_TRUE(s.st_mode & S_IXUSR);
  EXPECT_EQ(folder.beside(), std::vector<std::string>{"lorvane"});  // nothing left beside it
}

TEST(Package, UnsafeOrBrokenPackagesLeaveTheFolderUnchanged) {
  using E = TarEntry;
  const TarEntry program = E::file("lorvane_desktop", "new", 0755);
  struct Case {
    const char* what;
    Bytes package;
  };
  std::vector<Case> cases = {
      {"absolute path", tar_gz({program, E::file("/tmp/lorvane-evil", "x")})},
      {"dot-dot", tar_gz({program, E::file("lib/../../evil", "x")})},
      {"link out by dot-dot", tar_gz({program, E::folder("lib"), E::link("lib/out", "../../x")})},
      {"absolute link", tar_gz({program, E::link("etc", "/etc")})},
      {"write through a link", tar_gz({program, E::link("l", "."), E::file("l/lorvane_desktop", "x")})},
      {"hard link", tar_gz({program, E::hard_link("h", "lorvane_desktop")})},
      {"named pipe", tar_gz({program, E::fifo("p")})},
      {"no program", tar_gz({E::file("lib/version.txt", "0.4.0")})},
      {"program not executable", tar_gz({E::file("lorvane_desktop", "new", 0644)})},
      {"too large unpacked", tar_gz({program, E::file("big", std::string(4096, 'x'))})},
      {"not an archive", Bytes{'n', 'o', 'p', 'e'}},
      {"truncated", [] {
         Bytes b = test::program_package("0.4.0");
         b.resize(b.size() / 2);
         return b;
       }()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallFolder folder;
    const auto before = folder.snapshot();
    auto st = install_package(c.package, folder.dir, "lorvane_desktop", 1024);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(folder.snapshot(), before);
    EXPECT_EQ(folder.beside(), std::vector<std::string>{"lorvane"});
    EXPECT_FALSE(fs::exists("/tmp/lorvane-evil"));
  }
}

}  // namespace
}  // namespace lorvane::update

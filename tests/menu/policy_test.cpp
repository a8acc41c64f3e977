// The service's policy answer, version comparison and the release manifest.

#include <gtest/gtest.h>

#include "menu/update/update.h"
#include "menu/update/updater.h"

namespace lorvane::menu::update {
namespace {

TEST(PolicyReader, ReadsBodiesStrictly) {
  // One row per body: a row that gives only body and ok keeps these defaults, so a passing body
  // with no fields must read as both flags false and both optional texts empty.
  struct Case {
    const char* body;
    bool ok;
    bool uptodate = false, force = false;
    // A null pointer means the field must come back as an empty optional, and the row with
    // "currentVersion":null and "description":null shows that a JSON null reads the same as a
    // missing key.
    const char* current = nullptr;
    const char* description = nullptr;
  };
  // The passing rows show two accepted shapes: an object with an optional "update" object, or an
  // array whose one element is a positional list of uptodate, forceUpdate, currentVersion and
  // description. For example, [[true,false,"2.0.0",null]] gives uptodate true and currentVersion
  // "2.0.0". The failing rows show strict types and that a repeated key fails only inside the read
  // block. They also show that the list needs exactly four items with a boolean first, and that
  // trailing text, a bare scalar and invalid UTF-8 all fail.
  const Case cases[] = {
      {"{}", true},
      {" \n {} \t", true},
      {R"({"update":{"uptodate":false,"currentVersion":"v0.4.0"}})", true, false, false, "v0.4.0"},
      {R"({"update":{"uptodate":true,"forceUpdate":true,"currentVersion":"1.0.0","description":"notes"}})", true, true,
       true, "1.0.0", "notes"},
      {R"({"update":{"currentVersion":null,"description":null}})", true},
      {R"({"other":[1,{"x":2}],"update":{"extra":{"a":1,"a":2}}})", true},  // skipped keys may repeat
      {R"({"x":1,"x":2})", true},
      {R"([])", true},
      {R"([[true,false,"2.0.0",null]])", true, true, false, "2.0.0"},
      {R"({"update":[false,true,null,"d"]})", true, false, true, nullptr, "d"},
      // failures
      {"", false},
      {"not json", false},
      {"{} {}", false},
      {"{}x", false},
      {"null", false},
      {"\"text\"", false},
      {"42", false},
      {R"({"update":null})", false},
      {R"({"update":{"uptodate":"false"}})", false},
      {R"({"update":{"uptodate":null}})", false},
      {R"({"update":{"forceUpdate":1}})", false},
      {R"({"update":{"currentVersion":4}})", false},
      {R"({"update":{"description":{}}})", false},
      {R"({"update":{},"update":{}})", false},
      {R"({"update":{"uptodate":true,"uptodate":true}})", false},
      {R"([{"currentVersion":"1","currentVersion":"2"}])", false},
      {R"([{}, {}])", false},
      {R"({"update":[false,true,null]})", false},
      {R"({"update":[false,true,null,null,null]})", false},
      {R"({"update":[null,true,null,null]})", false},
      {"{\"update\":{\"description\":\"\xff\"}}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto block = read_config(c.body);
    // ASSERT returns from the whole test on a mismatch, so the rows after a wrong ok() are not
    // checked in that run.
    ASSERT_EQ(block.ok(), c.ok);
    // A failed read has no fields to compare, so only ok() is checked.
    if (!c.ok) continue;
    EXPECT_EQ(block->uptodate, c.uptodate);
    EXPECT_EQ(block->forceUpdate, c.force);
    EXPECT_EQ(block->currentVersion.has_value(), c.current != nullptr);
    if (c.current) {
      EXPECT_EQ(*block->currentVersion, c.current);
    }
    EXPECT_EQ(block->description.has_value(), c.description != nullptr);
    if (c.description) {
      EXPECT_EQ(*block->description, c.description);
    }
  }
}

TEST(VersionComparison, FollowsThePolicyRules) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"1.2.10", "1.2.9", true},  {"1.2.9", "1.2.10", false}, {"v2.0", "1.9.9", true},
      {"1.2.3-beta", "1.2.3", false}, {"1.2.3", "1.2.3-beta", false}, {"1.2.3.4", "1.2.3", false},
      {"1.2.0", "1.2", true},     {"1.2", "1.2.0", false},    {"1..2", "1.0.1", true},
      {"1..2", "1.0.2", false},   {"", "0", false},           {"1", "", true},
      {"V2.0.0", "1.0.0", false},  // an upper-case V spoils the first number
      {"vv3", "2.9", true},       {"0.3.9-rc1", "0.3.9", false}, {"v0.4.0", "0.3.9", true},
      {"0.3.9", "0.3.9", false},  {"18446744073709551616.0.0", "1.0.0", false},  // too large: 0
      {"18446744073709551615.0.0", "1.0.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(is_newer(c.a, c.b), c.newer);
  }
}

// semver_newer gives an empty optional when a side is not a full three-part version, as "0.4" and
// "latest" show. Otherwise it reads a leading v, ranks a release above its pre-release, and
// compares numeric pre-release parts as numbers (rc.10 over rc.9) and text parts alphabetically.
// It ignores build metadata after +.
TEST(VersionComparison, ReleaseVersionsUseSemanticPrecedence) {
  EXPECT_EQ(semver_newer("0.4.0", "0.3.9"), true);
  EXPECT_EQ(semver_newer("v0.4.0", "0.4.0"), false);
  EXPECT_EQ(semver_newer("0.4.0", "0.4.0-rc.1"), true);
  EXPECT_EQ(semver_newer("0.4.0-rc.10", "0.4.0-rc.9"), true);
  EXPECT_EQ(semver_newer("0.4.0-beta", "0.4.0-alpha"), true);
  EXPECT_EQ(semver_newer("0.4.0+build.7", "0.4.0"), false);
  EXPECT_FALSE(semver_newer("0.4", "0.3.9").has_value());
  EXPECT_FALSE(semver_newer("latest", "0.3.9").has_value());
}

// with_version replaces every "{version}" mark, not only the first, and leaves text without one
// unchanged.
TEST(Texts, VersionMarksAreReplacedEverywhere) {
  EXPECT_EQ(with_version("Lorvane {version} is the newest version.", "0.3.9"), "Lorvane 0.3.9 is the newest version.");
  EXPECT_EQ(with_version("{version}/{version}", "v1"), "v1/v1");
  EXPECT_EQ(with_version("no mark", "1"), "no mark");
  // Both tables hold the same roles; the Persian words keep their non-joiners.
  for (bool fa : {false, true}) {
    // Both tables must keep the mark so that with_version can put the running or offered version
    // into these two messages.
    const Texts& t = texts(fa);
    EXPECT_NE(t.offer_message.find("{version}"), std::string_view::npos);
    EXPECT_NE(t.uptodate_message.find("{version}"), std::string_view::npos);
  }
  EXPECT_NE(texts(true).update.find("\u200c"), std::string_view::npos);
  EXPECT_EQ(texts(true).ok, "باشه");
}

TEST(ReleaseManifest, ReadsPlatformsOrOneEntry) {
  // The darwin-aarch64 entry has a numeric url: that entry is left out, so entry_for returns null
  // for it, while the manifest as a whole still reads.
  auto m = read_manifest(R"({"version":"0.4.0","notes":"n","pub_date":"2026-01-01T00:00:00Z",
      "platforms":{"linux-x86_64":{"url":"https://h/p.tar.gz","signature":"c2ln"},"darwin-aarch64":{"url":3}}})");
  ASSERT_TRUE(m.ok());
  ASSERT_NE(m->entry_for("linux-x86_64"), nullptr);
  EXPECT_EQ(m->entry_for("linux-x86_64")->url, "https://h/p.tar.gz");
  EXPECT_EQ(m->entry_for("darwin-aarch64"), nullptr);
  EXPECT_EQ(m->entry_for("windows-x86_64"), nullptr);

  // Without "platforms", a top-level url and signature serve as the entry, here returned for
  // linux-x86_64.
  auto single = read_manifest(R"({"version":"1.0.0","url":"https://h/x","signature":"s"})");
  ASSERT_TRUE(single.ok());
  ASSERT_NE(single->entry_for("linux-x86_64"), nullptr);

  // Each fails: no body, an array, no version, a numeric version, a version with neither url nor
  // platforms, and platforms given as an array.
  for (const char* bad : {"", "[]", R"({"url":"u","signature":"s"})", R"({"version":1,"url":"u","signature":"s"})",
                          R"({"version":"1.0.0"})", R"({"version":"1.0.0","platforms":[]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_manifest(bad).ok());
  }
}

}  // namespace
}  // namespace lorvane::menu::update

// The self-updater's local work: verifying a package's signature, and
// unpacking a package beside the install folder and swapping it in.

#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include "menu/update/minisign/minisign.h"
#include "menu/update/package.h"
#include "support/temp_dir.h"
#include "update_rig.h"

namespace {

using namespace lorvane;

test::Bytes random_bytes(size_t n) {
  test::Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Signature check of a package of the given size in MiB (BLAKE2b-512, then Ed25519).
void BM_VerifyPackage(benchmark::State& state) {
  test::SigningKey key;
  const test::Bytes package = random_bytes(static_cast<size_t>(state.range(0)) << 20);
  auto pub = menu::update::minisign::read_public_key(key.public_key_setting());
  auto sig = menu::update::minisign::read_signature(key.sign(package));
  for (auto _ : state) {
    auto ok = menu::update::minisign::verify(*pub, *sig, package.data(), package.size());
    if (!ok) state.SkipWithError("did not verify");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(package.size()));
}
BENCHMARK(BM_VerifyPackage)->Arg(64)->Unit(benchmark::kMillisecond);

// A package of 200 files, 64 MiB in all (incompressible), unpacked, synced and swapped in.
void BM_InstallPackage(benchmark::State& state) {
  std::vector<test::TarEntry> entries = {test::TarEntry::file("lorvane_desktop", "program", 0755),
                                         test::TarEntry::file("liblorvane_program.so", "module"),
                                         test::TarEntry::folder("lib")};
  for (int i = 0; i < 200; ++i) {
    test::Bytes b = random_bytes(64 * 1024 * 1024 / 200);
    entries.push_back(test::TarEntry::file("lib/part" + std::to_string(i), std::string(b.begin(), b.end())));
  }
  const test::Bytes package = test::tar_gz(entries);
  test::TempDir dir;
  const auto install = dir / "lorvane";
  test::write_text(install / "lorvane_desktop", "old");
  for (auto _ : state) {
    auto st = menu::update::install_package(package, install, "lorvane_desktop", "liblorvane_program.so", 1ull << 31);
    if (!st) state.SkipWithError(st.error().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(package.size()));
}
BENCHMARK(BM_InstallPackage)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

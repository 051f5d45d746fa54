// Manifests as `module add` reads them: decoded, checked, and written back when accepted.
#include "catalogue/manifest.h"
#include "fuzz/harness.h"

VESK_FUZZ_TARGET(manifest) {
  using namespace vesk::catalogue;
  auto m = ParseManifest(vesk::fuzz::text(data, size));
  if (!m) return 0;
  // What is stored is the manifest's own JSON; it must read back as the same manifest.
  std::string stored = ManifestJSON(*m);
  auto again = DecodeManifest(stored);
  if (!again || !(*again == *m)) __builtin_trap();
  (void)ManifestJSON(*m, true);
  (void)m->Offers();
  (void)m->Wants();
  return 0;
}

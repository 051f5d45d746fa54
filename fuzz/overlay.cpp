// Values typed for a placement and the overlay declaration written from them. Pieces are cut at
// NUL bytes: name, key, endpoint, site, address, range, key path.
#include "overlay/overlay.h"
#include "fuzz/harness.h"

VESK_FUZZ_TARGET(overlay) {
  using namespace vesk::overlay;
  auto parts = vesk::fuzz::pieces(vesk::fuzz::text(data, size), '\0', 7);
  parts.resize(7);
  (void)CheckName(parts[0]);
  (void)CheckEndpoint(parts[2]);
  (void)CheckSite(parts[3]);
  (void)CheckRange(parts[5]);
  (void)HostPrefix(parts[4]);
  Node node{.Name = parts[0], .Key = parts[1], .Endpoint = parts[2], .Site = parts[3], .Address = parts[4]};
  Node hub{.Name = "hub", .Key = "aHViLWtleQ==", .Endpoint = "hub.example:51820", .Hub = true, .Address = "10.42.0.1"};
  std::vector<Peer> peers{{parts[0], parts[1], parts[2], HostPrefix(parts[4]), true, parts[3]}};
  (void)Declaration(peers, parts[6], node);
  (void)Declaration({}, parts[6], hub);
  if (auto graph = Compute({hub, node}, parts[5].empty() ? "10.42.0.0/16" : parts[5])) {
    for (const auto& [name, ps] : *graph) (void)Declaration(ps, parts[6], name == "hub" ? hub : node);
  }
  return 0;
}

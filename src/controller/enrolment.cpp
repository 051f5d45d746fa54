#include "controller/enrolment.h"

#include <fmt/format.h>

#include "broker/management.h"
#include "broker/principals.h"
#include "controller/adoption.h"
#include "inventory/bus_users.h"
#include "inventory/ports.h"
#include "inventory/reports.h"
#include "inventory/tokens.h"
#include "inventory/tunnels.h"
#include "overlay/overlay.h"
#include "secrets/codec.h"
#include "secrets/signing.h"
#include "store/pg.h"

namespace vesk::controller {

namespace {

constexpr size_t kIdentityKeySize = 32;

// A passing failure becomes ErrTryAgain, the cause's text after it.
Error passing(const Context& ctx, const Error& err, bool tokenInUse) {
  if (store::Unreachable(err) || (tokenInUse && is(err, inventory::ErrTokenInUse)) || ctx.done())
    return wrapAfter(link::ErrTryAgain, err.text());
  return err;
}

inventory::Tunnel tunnelOf(const link::Tunnel& t) {
  inventory::Tunnel out;
  out.Interface = t.Interface;
  out.Unit = t.Unit;
  out.Config = t.Config;
  out.Port = t.Port;
  out.MTU = t.MTU;
  out.Address = t.Address;
  out.Range = t.Range;
  out.PublicKey = t.PublicKey;
  for (const auto& p : t.Peers) out.Peers.push_back(inventory::TunnelPeer{p.PublicKey, p.Address});
  return out;
}

// What a machine says of a tunnel it carries: its own key and its peers' are WireGuard keys, and
// its range and address lie inside the vesk's overlay range, so that the range it reports never
// becomes every node's route to it.
Status checkTunnel(const link::Tunnel& t) {
  auto refused = [&](const Error& why) { return fail(wrap(why, "the tunnel on {} is refused", quote(t.Interface))); };
  if (Status s = overlay::CheckKey(t.PublicKey); !s) return refused(s.error());
  for (const auto& p : t.Peers) {
    if (Status s = overlay::CheckKey(p.PublicKey); !s) return refused(s.error());
  }
  auto range = overlay::RangeSetting();
  if (!range) return refused(range.error());
  if (Status s = overlay::CheckReportedRange(t.Range, *range); !s) return refused(s.error());
  if (Status s = overlay::CheckReportedAddress(t.Address, *range); !s) return refused(s.error());
  return {};
}

}  // namespace

std::string claimant(std::string_view publicKey) { return link::Claimant(publicKey); }

Result<std::string> freshPassword() {
  auto bytes = secrets::randomBytes(32);
  if (!bytes) return fail(wrap(bytes.error(), "cannot generate a broker password"));
  return secrets::base64URL(*bytes);
}

Result<link::EnrolReply> Enrolment::Enrol(const Context& ctx, const link::EnrolRequest& request) {
  auto r = enrol(ctx, request);
  if (!r) return fail(passing(ctx, r.error(), true));
  return r;
}

Result<link::EnrolReply> Enrolment::enrol(const Context& ctx, const link::EnrolRequest& req) {
  if (req.PublicKey.size() != kIdentityKeySize)
    return fail(
        errorf("a node presented a {}-byte key, and an identity is {}", req.PublicKey.size(), kIdentityKeySize));
  if (!req.Proof.empty() && !secrets::VerifySignature(req.PublicKey, link::EnrolProof(req), req.Proof))
    return fail("the enrolment's proof does not match the key it presents");
  // The keys a machine presents are checked before the token is touched.
  if (!req.OverlayKey.empty()) VESK_TRY(overlay::CheckKey(req.OverlayKey));
  if (req.Tunnel) VESK_TRY(checkTunnel(*req.Tunnel));
  if (Identity == nullptr) return fail("this control plane has no identity store to record a node's key in");
  const std::string by = claimant(req.PublicKey);
  const bool again = !req.Proof.empty() && !req.Redelivered;
  inventory::Inventory& inv = *Inventory;

  VESK_ASSIGN_OR_RETURN(inventory::Node node, inventory::Claim(ctx, inv, req.Secret, by, again));
  if (auto k = Identity->RecordNodeKey(ctx, node.ID, req.PublicKey); !k)
    return fail(wrap(k.error(), "{}'s key could not be recorded", node.Name));
  VESK_ASSIGN_OR_RETURN(identity::SigningKey signer, Identity->Active(ctx));

  link::EnrolReply reply;
  reply.Accepted = true;
  reply.Node = node.Name;
  reply.Queue = link::QueueFor(node.Name);
  reply.Broker = Broker.Address;
  reply.Fingerprint = Broker.Fingerprint;
  reply.Signer = signer.Public;

  if (!req.ServingKey.empty()) {
    if (Status s = Identity->RecordServingKey(ctx, node.ID, req.ServingKey); !s)
      return fail(wrap(s.error(), "{}'s serving key could not be recorded", node.Name));
  }
  if (!req.SealingKey.empty()) {
    if (Status s = inventory::RecordSealingKey(ctx, inv, node.ID, req.SealingKey); !s)
      return fail(wrap(s.error(), "{}'s sealing key could not be recorded", node.Name));
  }
  if (!req.OverlayKey.empty()) {
    if (Status s = inventory::RecordOverlayKey(ctx, inv, node.ID, req.OverlayKey); !s)
      return fail(wrap(s.error(), "{}'s overlay key could not be recorded", node.Name));
  }
  if (req.Tunnel) {
    if (req.Tunnel->PublicKey != req.OverlayKey)
      return fail(errorf(
          "{} presented a tunnel under key {} and an overlay key that is not it; a tunnel is taken over with its own "
          "key or not at all",
          node.Name, req.Tunnel->PublicKey));
    if (Status s = inventory::RecordTunnel(ctx, inv, node.ID, tunnelOf(*req.Tunnel)); !s)
      return fail(wrap(s.error(), "{}'s found tunnel could not be recorded", node.Name));
  }
  if (Status s = inventory::Spend(ctx, inv, req.Secret, by); !s)
    return fail(wrap(s.error(), "{} was written and its token could not be spent", node.Name));

  if (OnNATS) {
    inventory::BusUser user{"node." + node.Name, broker::kNode, node.Name, "", ""};
    auto pw = inventory::MintBusPassword(ctx, inv, user);
    if (pw) {
      reply.Password = *pw;
    } else {
      log(
          fmt::format("{} is enrolled and the vesk could not mint its bus credential, so it keeps the token's "
                      "secret as its password: {}",
                      node.Name, pw.error().text()));
    }
  } else if (Management != nullptr) {
    VESK_ASSIGN_OR_RETURN(std::string pw, freshPassword());
    if (Status s = Management->CreateNodeAccount(node.Name, pw); s) {
      reply.Password = pw;
    } else {
      log(
          fmt::format("{} is enrolled and its broker password could not be replaced, so it keeps the token's secret "
                      "as its password: {}",
                      node.Name, s.error().text()));
    }
  }
  if (req.Profile) (void)inventory::RecordProfile(ctx, inv, node.ID, *req.Profile);
  return reply;
}

Result<std::string> Enrolment::Outstanding(const Context& ctx, const std::string& node) {
  return inventory::Outstanding(ctx, *Inventory, node);
}

Status Enrolment::Heard(const Context& ctx, const link::Report& report) {
  Status s = heard(ctx, report);
  if (!s) return fail(passing(ctx, s.error(), false));
  return s;
}

Status Enrolment::heard(const Context& ctx, const link::Report& r) {
  if (r.Node.empty()) return fail("a report named no node");
  inventory::Inventory& inv = *Inventory;
  VESK_ASSIGN_OR_RETURN(inventory::Node node, inventory::NodeByName(ctx, inv, r.Node));
  if (!r.Held.empty() || !r.Firewall.empty() || !r.Reachable.empty() || r.Tunnel)
    VESK_TRY(RecordAdoptionReport(ctx, inv, node.ID, r));
  if (r.Rekey) {
    VESK_TRY(rekey(ctx, node, *r.Rekey));
    return inventory::Seen(ctx, inv, node.ID);
  }
  // A declaration the node set aside for a newer one: nothing was applied, so neither what it
  // is doing nor what it owns changes; it is only here.
  if (link::SetAside(r)) {
    log(fmt::format("{} set aside declaration {} for the newer {}", quote(r.Node), quote(r.Declared),
                    quote(r.Superseded)));
    return inventory::Seen(ctx, inv, node.ID);
  }
  // A report about no declaration (a heartbeat, or facts of the machine) only says the node is
  // here. The wire leaves an empty list of applied ids out, so a report naming the declaration
  // it is about counts as one about a declaration.
  const bool aboutADeclaration = !r.Applied.empty() || !r.Declared.empty();
  if (!aboutADeclaration && r.Refused.empty() && r.Failed.empty()) return inventory::Seen(ctx, inv, node.ID);
  inventory::Doing doing;
  doing.Node = node.ID;
  doing.Outcome = !r.Refused.empty() ? "refused" : !r.Failed.empty() ? "failed" : "applied";
  doing.Refused = r.Refused;
  for (const auto& [id, err] : r.Failed) doing.Failed.push_back(inventory::FailedResource{id, err});
  doing.Applied = static_cast<int64_t>(r.Applied.size());
  doing.Declared = r.Declared;
  doing.MessageID = r.MessageID;
  doing.Made = r.At;
  // The report, the ports the node carries, what it owns (when nothing failed) and that it was
  // seen are recorded in one transaction. A report already recorded (the broker handed it over
  // again) or older than the one recorded changes nothing: not the report, not what the node
  // carries or owns.
  std::optional<std::vector<std::string>> owned;
  if (r.Refused.empty() && r.Failed.empty()) owned = r.Applied;
  VESK_TRY(inventory::RecordReport(ctx, inv, node.ID, doing, r.Carried, owned));
  return {};
}

Status Enrolment::rekey(const Context& ctx, const inventory::Node& node, const link::Rekey& rk) {
  if (rk.Tunnel.Interface.empty() || rk.OverlayKey.empty())
    return fail(errorf("{} sent a rekey naming no tunnel or no key; refused", node.Name));
  if (Status s = overlay::CheckKey(rk.OverlayKey); !s) return fail(wrap(s.error(), "{}'s rekey is refused", node.Name));
  if (Status s = checkTunnel(rk.Tunnel); !s) return fail(wrap(s.error(), "{}'s rekey is refused", node.Name));
  if (Identity == nullptr)
    return fail(errorf("{} sent a rekey and this vesk has no identity store to verify it against", node.Name));
  std::string proof = link::RekeyProof(node.Name, rk.Previous, rk.OverlayKey, &rk.Tunnel);
  if (Status s = Identity->VerifyNode(ctx, node.ID, proof, rk.Proof); !s)
    return fail(wrap(s.error(), "{}'s rekey is not signed by {}'s identity key; refused", node.Name, node.Name));
  if (Status s = inventory::Rekey(ctx, *Inventory, node.ID, rk.Previous, rk.OverlayKey, tunnelOf(rk.Tunnel)); !s)
    return fail(wrap(s.error(), "{}'s rekey was not recorded", node.Name));
  log(fmt::format("{} took over the tunnel on {}: its overlay key is the tunnel's now", node.Name,
                  quote(rk.Tunnel.Interface)));
  return {};
}

}  // namespace vesk::controller

// What the operator can recover: one kept secret as the operator sees it, and the export file
// that carries every operator-sealed copy (still sealed) for safe keeping beside the key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vesk::secrets {

// One secret the vesk holds, as the operator sees it; also one entry of the export file.
struct Kept {
  std::string Node;      // "node": the holding node (for a pair: the consumer node)
  std::string Module;    // "module": the module (for a pair: the consumer module)
  std::string Name;      // "name": its name (for a pair: the provision)
  std::string Kind;      // "kind": "own" or "pair"
  std::string Provider;  // "provider", omitted when empty: the provider node of a pair
  std::string Origin;    // "origin": "made" or "accepted"
  std::string Sealed;    // "sealed": the operator-sealed copy, empty when there is none
  std::string Key;       // "key": the operator key the copy was sealed to
  TimePoint MadeAt{};    // "made-at": when it was made, RFC 3339
  std::string Local;     // "local", omitted when empty: a pair credential's local name
};

// The operator export file.
struct KeptExport {
  int Export = 1;                            // "export": format version
  std::string OperatorKey;                   // "operator-key": the current operator public key
  std::string Fingerprint;                   // "fingerprint": its fingerprint
  std::vector<secrets::Kept> Kept;           // "kept": sealed to the current operator key
  std::vector<secrets::Kept> EarlierKey;     // "sealed-to-earlier-key", omitted when empty
  std::vector<secrets::Kept> Unrecoverable;  // "unrecoverable", omitted when empty
};

// The export as JSON, members in the order above, indented two spaces per level, ending in a
// line feed. "kept" is always present, as [] when there is nothing in it.
std::string EncodeExport(const KeptExport& e);

// Reads an export file. Keys match in any letter case, unknown keys are ignored and a list may
// be null. The error says what is wrong, for the caller to put after the file's name.
Result<KeptExport> DecodeExport(std::string_view text);

// The one entry of an export, under "kept" or "sealed-to-earlier-key" (never "unrecoverable"),
// that `module` on `node` holds under `name` with the local name `local` (empty for the
// ordinary one) and, when provider is not empty, from that provider. source names the export
// in the messages: "<source> holds no copy of ..." when none matches, and "... from more than
// one provider (...); say which with --provider" when several do.
Result<Kept> KeptInExport(const KeptExport& e, std::string_view source, std::string_view node, std::string_view module,
                          std::string_view name, std::string_view provider, std::string_view local);

}  // namespace vesk::secrets

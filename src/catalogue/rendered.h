// The files the vesk writes for a module and the placeholders it fills in the module's own
// resources: directories, secrets, bindings, received contributions, the operator's export,
// machine facts, ports, seats, jails, roster files, artifact references and published ports.
// Each filler changes one resource (a JSON object) in place or fails with a sentence naming the
// module; nothing here reads a store, the clock or the environment.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "catalogue/manifest.h"
#include "catalogue/rendering.h"
#include "catalogue/resolve.h"

namespace vesk::catalogue {

using Resource = nlohmann::json;
// Directory id → path.
using Dirs = std::map<std::string, std::string>;
// Provision → key → text, what a module's bindings answer.
using Known = std::map<std::string, std::map<std::string, std::string>>;

// Directories.

// The root of module directories: DataRoot trimmed of white space and trailing "/", or
// "/var/lib".
std::string dataRoot(const Rendering& with);
// Every directory resource's path: its own "path", else root/module for place ".", else
// root/module/id.
Dirs dirsFor(const Manifest& m, const Rendering& with);
// The text with every ${dir:ID} replaced by its path; an ID the module does not declare fails.
Result<std::string> dirFill(std::string_view text, const Dirs& dirs, std::string_view module);
// The manifest with directory references filled in the paths of receives, binds, secrets,
// own-secrets and grants.
Result<SharedManifest> placedManifest(const SharedManifest& m, const Rendering& with);
// A directory resource without a path gets its computed one (and loses "place"); references
// are filled in "path", "content", "volumes", "env" and "env-file".
Status dirInto(Resource& r, const Dirs& dirs, std::string_view module);

// Secrets.

// The distinct secret names ${secret:NAME} of a text, in order of first appearance.
std::vector<std::string> secretsUsed(std::string_view text);
// Name → sealed value of every secret a file of the module may name: its own secrets that were
// made, and the credential of each secret requirement under its local name (or the requirement).
Result<std::map<std::string, std::string>> sealedFor(const Manifest& m, const std::vector<Needed>& needs,
                                                     const Rendering& with);
// The paths of the file resources whose content names a secret.
std::set<std::string> secretFilesOf(const std::vector<Resource>& resources);
// Refuses a container that puts a secret into its environment, directly or through an
// env-file that carries one (unless the container says why under "secrets-in-environment").
Status refuseSecretsInEnvironment(const Resource& r, const std::set<std::string>& secretFiles, std::string_view module);
// A file naming secrets gets "secrets": name → sealed value; its content keeps the placeholders.
Status intoFile(Resource& r, const std::map<std::string, std::string>& sealed, std::string_view module);

// Bindings.

// What each of the module's bindings answers: "at", "from", "as" and every key served.
Known knownFor(const Manifest& m, const std::vector<Needed>& needs, std::string_view node);
// The binding file of a need, for the consumer identity as.
Resource boundFile(std::string_view path, std::string_view as, const Needed& need);
// Fills ${bound:PROVISION:KEY} in a file's content.
Status boundInto(Resource& r, const Known& known, std::string_view module);

// The file of contributions a provider receives for a requirement.
Resource receivedFile(std::string_view requirement, std::string_view path, const std::vector<Contribution>& given);
// The operator-sealed export, written into directory.
Resource keptFile(std::string_view directory, const secrets::KeptExport& kept);

// Machine facts.

// name, at, address, vesk-range, account and account-home, as far as they are known.
std::map<std::string, std::string> machineFacts(const Resolution& r, const std::map<std::string, std::string>& names,
                                                std::string_view range);
// Fills ${machine:KEY} in "path", "owner" and "content".
Status machineInto(Resource& r, const std::map<std::string, std::string>& facts, std::string_view module);

// Fills ${port:N} in a file's content and a container's env with the module's machine port.
Status portInto(Resource& r, std::string_view module, const std::vector<Listening>& listens, const Rendering& with);
// Fills ${seat:SEAT:N} in the same places with the seat holder's machine port here, or nothing.
Status seatInto(Resource& r, std::string_view module, const Rendering& with);

// The node's jails file and one filter file per jail, for every jail of every module.
std::vector<Resource> jailsInto(const std::vector<SharedManifest>& modules, const catalogue::Jailing& jailing);

// The module's roster files, rendered from their templates, by fact name. same, when given, is
// Rendering::Same of the rendering the lists come from.
Result<std::vector<Resource>> FactsInto(const Manifest& m, const Resolution& r,
                                        const std::map<std::string, std::string>& names,
                                        const std::map<std::string, std::string>& machines,
                                        const std::map<std::string, std::string>& accounts, std::string_view suffix,
                                        const std::shared_ptr<const void>& same = nullptr);

// Artifact references.

// A reference into the vesk's own registry written as "artifact-store://PATH"; others unchanged.
std::string Recorded(std::string_view reference);
// An "artifact-store://" reference as the store at address serves it; others unchanged.
std::string Routed(std::string_view reference, std::string_view address);
// Routed(Recorded(reference), address).
std::string Rerouted(std::string_view reference, std::string_view address);
// Routes the "image" and "source" references of a resource to the artifact store.
Status artifactsInto(Resource& r, std::string_view module, const Rendering& with);

// Writes a container's "ports" with the machine side the module was given or assigned.
void publishedOn(Resource& r, std::string_view module, const Rendering& with);

// The account's home: the one recorded, else "/root" for root, else "/home/" + account.
std::string accountHome(std::string_view account, std::string_view recorded);

}  // namespace vesk::catalogue

// The secrets the vesk holds: pair credentials and a module's own secrets, made, reused, remade
// when a key changes, accepted from a person and never replaced by a made one.
#include <mutex>
#include <set>

#include "helpers.h"
#include "inventory/held_secrets.h"
#include "inventory/nodes.h"
#include "inventory/operator_key.h"
#include "secrets/sealing.h"
#include "unit/secrets/peer.h"

namespace vesk::inventory {
namespace {

// One manifest covering each shape a requirement can take: "database" keeps two named secrets,
// "cache" keeps a single one under a bare path, and "queue" is required but keeps none. The
// refusal texts below list these names in sorted order, so adding a requirement or a secret here
// changes the expected strings.
constexpr const char* kApp =
    R"({"module": "app", "requires": ["database", "cache", "queue"],
        "secrets": {"database": {"reports": "/run/app/reports", "main": "/run/app/main"}, "cache": "/run/app/cache"},
        "own-secrets": {"signing": "/run/app/signing", "session": "/run/app/session"}})";
// Requires "database" without a "secrets" or "own-secrets" entry, which yields the "secrets for:
// none" and "declares no own secrets" refusals.
constexpr const char* kPlain = R"({"module": "plain", "requires": ["database"]})";

// Sets up two nodes with sealing keys, one without, and two modules written straight into the
// module table. The tests keep the private halves of both keys, so they can open what was sealed
// and compare the values themselves, not just the stored ciphertext.
class HeldSecrets : public Allocation {
 protected:
  void SetUp() override {
    Allocation::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the inventory is used.
    if (IsSkipped() || HasFatalFailure()) return;
    web = must(AddNode(ctx, *inv, "web1")).ID;
    pg = must(AddNode(ctx, *inv, "pg1")).ID;
    bare = must(AddNode(ctx, *inv, "bare")).ID;
    webKey = must(secrets::Keypair());
    pgKey = must(secrets::Keypair());
    must(RecordSealingKey(ctx, *inv, web, webKey.Public));
    must(RecordSealingKey(ctx, *inv, pg, pgKey.Public));
    // The manifests are bound as text parameters and cast to jsonb by the statement.
    db->exec("insert into module (name, manifest) values ('app', $1::jsonb), ('plain', $2::jsonb)", {kApp, kPlain});
  }
  // Pair credentials and own secrets counted together as "pairs/own": "1/0" is one pair credential
  // and no own secret. Checking both shows that a call did not write to the wrong table either.
  std::string rows() { return one("select count(*) from secret") + "/" + one("select count(*) from module_secret"); }
  // These are node IDs, which RecordSealingKey takes. The secret functions take node names
  // instead, so the tests spell out "web1", "pg1" and "bare" there.
  std::string web, pg, bare;
  secrets::KeyPair webKey, pgKey;
};

// Follows one credential through creation, reuse and replacement. A changed key at the consumer's
// end replaces the value at both ends, because the two copies must open to the same thing.
TEST_F(HeldSecrets, APairCredentialIsReusedUntilAKeyChanges) {
  Secret first = must(SecretFor(ctx, *inv, "cache", "web1", "app", "pg1", ""));
  EXPECT_EQ(first.Origin, "made");
  EXPECT_EQ(first.ConsumerKey, webKey.Public);
  EXPECT_EQ(first.ProviderKey, pgKey.Public);
  // Sealing the same value twice gives different ciphertext, so equality of the whole record shows
  // that the stored copies were returned and nothing was sealed again.
  EXPECT_EQ(must(SecretFor(ctx, *inv, "cache", "web1", "app", "pg1", "")), first);
  std::string value = must(secrets::Open(webKey.Private, first.ForConsumer));
  EXPECT_EQ(value.size(), 40u);
  EXPECT_EQ(must(secrets::Open(pgKey.Private, first.ForProvider)), value);
  EXPECT_EQ(one("select operator_sealed is null and operator_key is null from secret"), "t") << "no operator key yet";

  auto op = must(secrets::Keypair());
  // The operator key is recorded before the credential is remade, so the new row is expected to
  // carry a third copy sealed to the operator.
  must(SetOperatorKey(ctx, *inv, op.Public));
  auto renewed = must(secrets::Keypair());
  must(RecordSealingKey(ctx, *inv, web, renewed.Public));
  Secret second = must(SecretFor(ctx, *inv, "cache", "web1", "app", "pg1", ""));
  EXPECT_NE(second.ForProvider, first.ForProvider);
  std::string again = must(secrets::Open(renewed.Private, second.ForConsumer));
  // A changed key leads to a new value, not to the old one sealed again. The provider's key stayed
  // the same, yet its copy has to change too, as the next check confirms.
  EXPECT_NE(again, value);
  EXPECT_EQ(must(secrets::Open(pgKey.Private, second.ForProvider)), again);
  EXPECT_EQ(one("select operator_key from secret"), op.Public);
  EXPECT_EQ(must(secrets::Open(op.Private, one("select operator_sealed from secret"))), again);
  // The replacement takes the place of the old row; a second row for the same pair would make this
  // "2/0".
  EXPECT_EQ(rows(), "1/0");

  // Another implementation of the sealed box opens all three copies to the same value.
  std::string python = testing::pythonWithNacl();
  // The skip comes after the checks above, so a machine without PyNaCl still runs those and loses
  // only the cross-check.
  if (python.empty()) GTEST_SKIP() << "python3 with PyNaCl (python3-nacl) is not installed";
  testing::TempDir dir;
  std::string script = dir.write("open.py",
                                 "import base64, sys\n"
                                 "from nacl.public import PrivateKey, SealedBox\n"
                                 "args = sys.argv[1:]\n"
                                 "for key, sealed in zip(args[::2], args[1::2]):\n"
                                 "    box = SealedBox(PrivateKey(base64.b64decode(key)))\n"
                                 "    print(box.decrypt(base64.b64decode(sealed)).decode())\n");
  // Arguments alternate private key and sealed copy, and the script pairs them up by stepping
  // through in twos. Three pairs give three printed lines, in the order consumer, provider,
  // operator.
  auto ran =
      testing::run(python + " " + script + " " + renewed.Private + " " + second.ForConsumer + " " + pgKey.Private +
                   " " + second.ForProvider + " " + op.Private + " " + one("select operator_sealed from secret"));
  ASSERT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(ran.out, again + "\n" + again + "\n" + again + "\n");
}

// An accepted value exists only as sealed copies the vesk cannot open, so both rotation and a
// changed key must end in a refusal that leaves the row alone.
TEST_F(HeldSecrets, AnAcceptedCredentialIsNeverRemadeNorRotated) {
  must(AcceptSecretForPair(ctx, *inv, "database", "web1", "app", "pg1", "main", "a person's value"));
  Secret kept = must(SecretFor(ctx, *inv, "database", "web1", "app", "pg1", "main"));
  EXPECT_EQ(kept.Origin, "accepted");
  EXPECT_EQ(must(secrets::Open(pgKey.Private, kept.ForProvider)), "a person's value");

  const std::string refusal =
      "app's \"database\" credential from pg1 was accepted from a person, and the vesk cannot make its replacement. "
      "Accept the new value instead: `secret accept web1 app database --provider pg1 --local main --from <file>`";
  EXPECT_EQ(errText(RotateSecret(ctx, *inv, "database", "web1", "app", "pg1", "main")), refusal);
  EXPECT_EQ(rows(), "1/0");

  // The new private half is dropped at once. Only the recorded public key matters here, since it
  // no longer matches the one the credential was sealed to.
  must(RecordSealingKey(ctx, *inv, pg, must(secrets::Keypair()).Public));
  EXPECT_EQ(errText(SecretFor(ctx, *inv, "database", "web1", "app", "pg1", "main")),
            "app's \"database\" credential from pg1 was accepted from a person, and a sealing key at one end has "
            "changed since. The vesk cannot re-seal a value it does not hold: accept it again with `secret accept "
            "web1 app database --provider pg1 --local main`");
  // The stored copy is still the one sealed to the earlier key, so a refused call did not
  // overwrite the only record of the person's value.
  EXPECT_EQ(one("select for_provider from secret"), kept.ForProvider) << "left as it was";

  // A made credential is rotated away; rotating one that is not there is not an error.
  must(SecretFor(ctx, *inv, "cache", "web1", "app", "pg1", ""));
  // The cache credential brings the count to two pairs; the first call removes it and the second
  // finds nothing to remove. The accepted database credential is the one left in "1/0".
  must(RotateSecret(ctx, *inv, "cache", "web1", "app", "pg1", ""));
  must(RotateSecret(ctx, *inv, "cache", "web1", "app", "pg1", ""));
  EXPECT_EQ(rows(), "1/0");
  // A missing credential is tolerated, but an unknown node is still an error.
  EXPECT_EQ(errText(RotateSecret(ctx, *inv, "cache", "web1", "app", "ghost", "")), "no node of that name: ghost");
}

// Every call here must fail, so the single row count at the end covers both the table of cases and
// the calls after it.
TEST_F(HeldSecrets, RefusedValuesWriteNothing) {
  struct Case {
    std::string module, name, consumer, provider, local, value, error;
  };
  // Written by SQL to put an unusable key on the node, which is a different refusal from having no
  // key at all. The column is set to null further down to reach that second case.
  db->exec("update node set sealing_key = 'c2hvcnQ=' where name = 'bare'");
  // Each row breaks one rule and is otherwise acceptable. An empty local stands for no --local
  // given, which is right for "cache" but not for "database", where one of the two names must be
  // chosen. The last row shows that a value of whitespace alone counts as empty.
  for (const Case& c : std::vector<Case>{
           {"ghost", "database", "web1", "pg1", "", "v", "ghost is not a module the vesk knows; `module add` it first"},
           {"app", "mail", "web1", "pg1", "", "v",
            "app does not require \"mail\"; it requires: cache, database, queue"},
           {"app", "queue", "web1", "pg1", "", "v",
            "app requires \"queue\" but keeps no secret for it, so a delivered value would sit unread; it keeps "
            "secrets for: cache, database"},
           {"plain", "database", "web1", "pg1", "", "v",
            "plain requires \"database\" but keeps no secret for it, so a delivered value would sit unread; it keeps "
            "secrets for: none"},
           {"app", "cache", "web1", "pg1", "main", "v",
            "app keeps one secret for \"cache\", not several; drop --local"},
           {"app", "database", "web1", "pg1", "", "v",
            "app keeps several secrets for \"database\"; name one with --local: main, reports"},
           {"app", "database", "web1", "pg1", "audit", "v",
            "app does not keep \"audit\" for \"database\"; it keeps: main, reports"},
           {"app", "cache", "web1", "ghost", "", "v", "no node of that name: ghost"},
           {"app", "cache", "web1", "bare", "", "v", "\"c2hvcnQ=\" is not a sealing key"},
           {"app", "cache", "web1", "pg1", "", " \n", "there is nothing to seal"},
       }) {
    EXPECT_EQ(errText(AcceptSecretForPair(ctx, *inv, c.name, c.consumer, c.module, c.provider, c.local, c.value)),
              c.error)
        << c.module << " " << c.name << " " << c.local;
  }
  db->exec("update node set sealing_key = null where name = 'bare'");
  EXPECT_EQ(errText(AcceptSecretForPair(ctx, *inv, "cache", "bare", "app", "pg1", "", "v")),
            "both bare and pg1 need a sealing key before a credential can be sealed to them — a node joins to get one");
  // A missing key is worded differently by each entry point, so the accepting and the making
  // functions are checked separately, for pairs here and for own secrets below.
  EXPECT_EQ(errText(SecretFor(ctx, *inv, "cache", "web1", "app", "bare", "")),
            "bare has no keys yet, so nothing can be sealed to it — `token issue --node bare`, then its agent joins");
  EXPECT_EQ(errText(SecretFor(ctx, *inv, "cache", "web1", "ghost", "pg1", "")), "no module of that name: ghost");

  EXPECT_EQ(errText(AcceptSecretForModule(ctx, *inv, "web1", "app", "token", "v")),
            "app does not declare \"token\" as an own secret; it declares: session, signing");
  EXPECT_EQ(errText(AcceptSecretForModule(ctx, *inv, "web1", "plain", "token", "v")),
            "plain does not declare \"token\" as an own secret; it declares no own secrets");
  EXPECT_EQ(errText(AcceptSecretForModule(ctx, *inv, "bare", "app", "session", "v")),
            "bare has no sealing key, so nothing can be sealed to it — it joins again to get one");
  EXPECT_EQ(errText(AcceptSecretForModule(ctx, *inv, "web1", "app", "session", "")), "there is nothing to seal");
  EXPECT_EQ(errText(SecretForModule(ctx, *inv, "bare", "app", "session")),
            "app needs a secret and bare has no sealing key, so nothing can be sealed to it");
  EXPECT_EQ(errText(SecretForModule(ctx, *inv, "ghost", "app", "session")), "no node of that name: ghost");
  EXPECT_EQ(rows(), "0/0");
}

// Own secrets follow the pair rules with one end instead of two: reused while the node's key
// stands, remade after it changes if the vesk made them, refused if a person gave them.
TEST_F(HeldSecrets, AModulesOwnSecret) {
  EXPECT_FALSE(must(ModuleSecretIfIssued(ctx, *inv, "web1", "app", "session")).has_value());
  EXPECT_EQ(rows(), "0/0") << "asking whether it was issued makes nothing";
  std::string sealed = must(SecretForModule(ctx, *inv, "web1", "app", "session"));
  EXPECT_EQ(must(SecretForModule(ctx, *inv, "web1", "app", "session")), sealed);
  EXPECT_EQ(must(ModuleSecretIfIssued(ctx, *inv, "web1", "app", "session")), std::optional<std::string>(sealed));
  EXPECT_EQ(must(secrets::Open(webKey.Private, sealed)).size(), 40u);

  auto renewed = must(secrets::Keypair());
  must(RecordSealingKey(ctx, *inv, web, renewed.Public));
  // A secret sealed to the earlier key is reported as not issued, although its row is still there.
  // Only SecretForModule replaces it.
  EXPECT_FALSE(must(ModuleSecretIfIssued(ctx, *inv, "web1", "app", "session")).has_value()) << "stale";
  std::string remade = must(SecretForModule(ctx, *inv, "web1", "app", "session"));
  EXPECT_TRUE(secrets::Open(renewed.Private, remade));

  auto op = must(secrets::Keypair());
  must(SetOperatorKey(ctx, *inv, op.Public));
  must(AcceptSecretForModule(ctx, *inv, "web1", "app", "signing", "given"));
  EXPECT_EQ(one("select origin || ' ' || operator_key from module_secret where name = 'signing'"),
            "accepted " + op.Public);
  EXPECT_EQ(must(secrets::Open(op.Private, one("select operator_sealed from module_secret where name = 'signing'"))),
            "given");
  // Going back to the first key still counts as a change, because "signing" was accepted while the
  // renewed key was recorded and is sealed to that one.
  must(RecordSealingKey(ctx, *inv, web, webKey.Public));
  EXPECT_EQ(errText(SecretForModule(ctx, *inv, "web1", "app", "signing")),
            "app on web1 holds \"signing\", which was given to the vesk rather than made by it, and web1 has since "
            "generated a new sealing key. The vesk cannot make another; issue it again");
  // One row each for "session" and "signing": remaking the first replaced its row, and the refusal
  // kept the second.
  EXPECT_EQ(rows(), "0/2");
}

// Rows are added out of order on purpose, so the expected lists can only come from sorting by
// name, then consumer, then local name.
TEST_F(HeldSecrets, ListingsAreOrdered) {
  std::string web2 = must(AddNode(ctx, *inv, "web2")).ID;
  must(RecordSealingKey(ctx, *inv, web2, must(secrets::Keypair()).Public));
  must(AcceptSecretForPair(ctx, *inv, "database", "web2", "app", "pg1", "reports", "v"));
  must(AcceptSecretForPair(ctx, *inv, "database", "web1", "app", "pg1", "reports", "v"));
  must(AcceptSecretForPair(ctx, *inv, "database", "web1", "app", "pg1", "main", "v"));
  must(SecretFor(ctx, *inv, "cache", "web2", "app", "pg1", ""));
  // Here pg1 is the consumer and web1 the provider, so this credential must be absent from the
  // list of what pg1 provides.
  must(SecretFor(ctx, *inv, "cache", "pg1", "app", "web1", ""));

  std::vector<std::string> from;
  for (const Secret& s : must(SecretsFrom(ctx, *inv, "pg1"))) {
    EXPECT_EQ(s.Provider, "pg1");
    EXPECT_FALSE(s.ForProvider.empty());
    from.push_back(s.Name + " " + s.Consumer + " " + s.ConsumerModule + " " + s.Local);
  }
  EXPECT_EQ(from, (std::vector<std::string>{"cache web2 app ", "database web1 app main", "database web1 app reports",
                                            "database web2 app reports"}));
  EXPECT_EQ(errText(SecretsFrom(ctx, *inv, "ghost")), "no node of that name: ghost");
  EXPECT_EQ(must(HoldersOf(ctx, *inv, "database", "")),
            (std::vector<Holder>{{"database", "web1", "app", "main", "pg1"},
                                 {"database", "web1", "app", "reports", "pg1"},
                                 {"database", "web2", "app", "reports", "pg1"}}));
  // The last argument narrows by consumer, not provider: web2's cache credential comes from pg1
  // and is left out, while the one pg1 itself consumes is returned. An empty string, as above,
  // applies no such limit.
  EXPECT_EQ(must(HoldersOf(ctx, *inv, "cache", "pg1")), (std::vector<Holder>{{"cache", "pg1", "app", "", "web1"}}));
}

// Eight composers ask for one pair's credential at once, each with a pool of its own: one value is
// kept, every composer is handed it, and both ends open it.
TEST_F(HeldSecrets, ConcurrentComposersShareOneValue) {
  // Guards the set and the error list, which all the threads write to.
  std::mutex mu;
  std::set<std::string> forConsumer;
  std::vector<std::string> errors;
  together(8, [&](int) {
    auto mine = another();
    auto s = SecretFor(ctx, *mine, "cache", "web1", "app", "pg1", "");
    std::lock_guard lock(mu);
    // Identical ciphertexts collapse into one element, so a size of one means each successful
    // caller was handed the same stored copy.
    if (s) forConsumer.insert(s->ForConsumer);
    else errors.push_back(s.error().text());
    mine->Close();
  });
  EXPECT_TRUE(errors.empty()) << errors.front();
  // Fatal, because the set's first element is dereferenced below and must exist.
  ASSERT_EQ(forConsumer.size(), 1u);
  EXPECT_EQ(rows(), "1/0");
  EXPECT_EQ(one("select for_consumer from secret"), *forConsumer.begin());
  EXPECT_EQ(must(secrets::Open(webKey.Private, one("select for_consumer from secret"))),
            must(secrets::Open(pgKey.Private, one("select for_provider from secret"))));
}

}  // namespace
}  // namespace vesk::inventory

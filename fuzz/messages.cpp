// Every message a node agent, module runtime or build machine can put on the bus, through each
// reader, and written back when read.
#include "link/messages.h"
#include "fuzz/harness.h"

namespace {

template <class T>
void writeBack(const T& m) {
  (void)vesk::link::Write(m);
}

}  // namespace

VESK_FUZZ_TARGET(messages) {
  using namespace vesk::link;
  std::string_view body = vesk::fuzz::text(data, size);
  if (auto m = ReadSigned(body)) writeBack(*m);
  if (auto m = ReadReport(body)) writeBack(*m);
  if (auto m = ReadAlive(body)) writeBack(*m);
  if (auto m = ReadEnrolRequest(body)) {
    writeBack(*m);
    (void)EnrolProof(*m);
  }
  if (auto m = ReadEnrolReply(body)) writeBack(*m);
  if (auto m = ReadBuildRequest(body)) writeBack(*m);
  if (auto m = ReadBuildResult(body)) writeBack(*m);
  if (auto m = ReadAnnouncement(body)) writeBack(*m);
  if (auto m = ReadUpgraded(body)) writeBack(*m);
  if (auto m = ReadAnswer(body)) writeBack(*m);
  (void)IsJSON(body);
  (void)DigestOf(body);
  return 0;
}

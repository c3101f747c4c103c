/*
 * Runs the broker script through ScriptServer and turns an override into one control call,
 * dropping the reply.
 */
#include "support/fake_broker.h"

namespace nq::testsupport {

FakeBroker::FakeBroker() : ScriptServer(NQ_FAKEBROKER_SCRIPT) {}

void FakeBroker::Override(const std::string& path, int status, int delay_ms, const std::string& body) const {
  (void)Control("override", {{"path", path}, {"status", status}, {"delay_ms", delay_ms}, {"body", body}});
}

}  // namespace nq::testsupport

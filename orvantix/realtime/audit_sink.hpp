#pragma once
// The audit records of WebSocket writes, handed to the audit store.
#include <functional>

namespace ox::audit {
class AuditStore;
}

namespace ox::realtime {

struct WriteAudit;

// A sink for RealtimeHub::audit that records into `store` (which must
// outlive the hub).
std::function<void(const WriteAudit&)> audit_sink(audit::AuditStore& store);

}  // namespace ox::realtime

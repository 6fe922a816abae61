#include "orvantix/realtime/audit_sink.hpp"

#include "orvantix/audit/audit.hpp"
#include "orvantix/realtime/hub.hpp"

namespace ox::realtime {

std::function<void(const WriteAudit&)> audit_sink(audit::AuditStore& store) {
  return [&store](const WriteAudit& a) {
    audit::Event e;
    e.kind = a.kind;
    e.user = a.user;
    e.name = a.name;
    e.station = a.station;
    e.client = a.client;
    e.target = a.target;
    e.before = a.before;
    e.after = a.after;
    e.detail = a.detail;
    store.record(std::move(e));
  };
}

}  // namespace ox::realtime

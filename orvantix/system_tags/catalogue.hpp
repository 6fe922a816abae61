#pragma once
// The vocabulary of the [System] collection: the folder paths and, for each
// folder, the table of its tags (name, datatype, description) in the order
// the tags are created. Fixed data; only the system tag service reads it.
//
// A folder path is ROOT followed directly by its folder word ("[System]Server",
// never "[System]/Server"); a tag path is the folder, "/" and the tag name,
// and a name may itself hold "/" (the module figures of PERF_ROOT live in the
// sub-folder Modulos).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ox::system_tags {

struct TagDef {
  std::string name;
  std::string datatype;  // "String", "Bool", "Int" or "Float"
  std::string description;
};

using Defs = std::vector<TagDef>;

inline constexpr std::string_view ROOT = "[System]";

extern const std::string SERVER;     // [System]Server
extern const std::string DEVICES;    // [System]Dispositivos (one sub-folder per device)
extern const std::string PERF_ROOT;  // [System]Desempenho
extern const std::string AUDIT;      // [System]Auditoria
extern const std::string DIAG;       // [System]Diagnostico
extern const std::string SECURITY;   // [System]Seguranca
extern const std::string TRANSFER;   // [System]ExportarImportar

extern const Defs SERVER_DEFS;
extern const Defs DEVICE_DEFS;
// (module key of the CPU labels, tag name under Modulos/), in tag order.
extern const std::vector<std::pair<std::string, std::string>> PERF_KEYS;
// Five figures of the whole server, then one "Modulos/<label>" per PERF_KEYS.
extern const Defs PERF_DEFS;
// The state of an external copy, appended to AUDIT_DEFS and DIAG_DEFS.
extern const Defs EXT_COPY_DEFS;
extern const Defs AUDIT_DEFS;
extern const Defs DIAG_DEFS;
extern const Defs SECURITY_DEFS;
extern const Defs TRANSFER_DEFS;

}  // namespace ox::system_tags

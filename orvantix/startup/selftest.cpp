#include "orvantix/startup/selftest.hpp"

#include <cxxabi.h>
#include <dlfcn.h>

#include <stdexcept>
#include <typeinfo>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/base/msgpack.hpp"
#include "orvantix/scripting/interpreter.hpp"

namespace ox::startup::selftest {

namespace {

// A component whose code is not part of this build.
class ComponentMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error raised by the embedded interpreter, already "Kind: message".
class PythonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void missing(const std::string& what) {
  throw ComponentMissing("componente não incluído nesta versão do Server (" + what + ")");
}

std::function<void()> not_built(std::string what) {
  return [what] { missing(what); };
}

void open_library(const char* soname) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) throw std::runtime_error(::dlerror());
  ::dlclose(h);
}

std::function<void()> python_module(std::string module) {
  return [module] {
    std::string err = scripting::try_import(module);
    if (!err.empty()) throw PythonError(err);
  };
}

std::string kind_of(const std::exception& e) {
  int status = 0;
  char* d = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && d) ? d : typeid(e).name();
  std::free(d);
  if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
  return name;
}

}  // namespace

std::vector<Entry> SELFTEST_MODULES() {
  std::vector<Entry> e;
  // The program's own components.
  e.push_back({"orvantix.app", not_built("a montagem da aplicação")});
  e.push_back({"orvantix.opcua_child", not_built("o servidor OPC UA")});
  e.push_back({"orvantix.ldap_auth", not_built("o login de rede (LDAP)")});
  e.push_back({"orvantix.reporting", not_built("os relatórios")});
  e.push_back({"drivers.manager", not_built("o registro de dispositivos")});
  e.push_back({"drivers.modbus", not_built("o driver Modbus")});
  e.push_back({"drivers.opcua", not_built("o driver OPC UA")});
  e.push_back({"drivers.s7", not_built("o driver S7")});
  e.push_back({"drivers.ethernetip", not_built("o driver EtherNet/IP")});
  e.push_back({"drivers.melsec", not_built("o driver MELSEC")});
  e.push_back({"drivers.mqtt", not_built("o driver MQTT")});

  // The libraries behind the platform interfaces.
  e.push_back({"opcua.client", not_built("o cliente OPC UA")});
  e.push_back({"opcua.server", not_built("o servidor OPC UA")});
  e.push_back({"ldap", [] { open_library("libldap-2.5.so.0"); }});
  e.push_back({"modbus.client", not_built("o cliente Modbus")});
  e.push_back({"serial", not_built("o acesso às portas seriais")});
  e.push_back({"serial.list_ports", not_built("a lista de portas seriais")});
  e.push_back({"s7.client", not_built("o cliente S7")});
  e.push_back({"cip.client", not_built("o cliente EtherNet/IP CIP")});
  e.push_back({"tds.client", not_built("o cliente SQL Server")});
  e.push_back({"postgresql.client", not_built("o cliente PostgreSQL")});
  e.push_back({"mysql.client", not_built("o cliente MySQL/MariaDB")});
  e.push_back({"odbc", not_built("o gerenciador ODBC")});
  e.push_back({"sqlite3", [] {
                 if (sqlite3_libversion_number() <= 0) throw std::runtime_error("SQLite sem versão");
               }});
  e.push_back({"openssl", [] {
                 if (OpenSSL_version_num() < 0x30000000L) throw std::runtime_error("OpenSSL antigo");
               }});
  e.push_back({"xlsx", not_built("a escrita de planilhas XLSX")});
  e.push_back({"system.metrics", not_built("as métricas do sistema")});
  e.push_back({"msgpack", [] {
                 Json v = Json::parse(R"({"op":"hello","n":[1,-2,3.5,null,true]})");
                 if (msgpack::unpack(msgpack::pack(v)) != v) {
                   throw std::runtime_error("MessagePack não devolve o mesmo valor");
                 }
               }});
  e.push_back({"http.client", [] {
                 if (!curl_version_info(CURLVERSION_NOW)) throw std::runtime_error("libcurl sem versão");
               }});
  e.push_back({"http.protocol", not_built("o protocolo HTTP/1.1 do servidor")});
  e.push_back({"http.websocket", not_built("o protocolo WebSocket do servidor")});
  e.push_back({"http.lifespan", not_built("o início e a parada da aplicação")});
  e.push_back({"http.loop", not_built("o laço de eventos do servidor")});

  // The script runtime's standard modules that user scripts may import.
  static const char* const kModules[] = {
      "math", "statistics", "random", "re", "json", "csv", "datetime", "calendar", "zoneinfo",
      "decimal", "fractions", "collections", "itertools", "functools", "operator", "string",
      "textwrap", "uuid", "hashlib", "hmac", "base64", "struct", "zlib", "gzip", "zipfile", "io",
      "os", "pathlib", "shutil", "fnmatch", "tempfile", "socket", "ssl", "urllib.request",
      "urllib.parse", "http.client", "smtplib", "email.message", "xml.etree.ElementTree", "copy",
      "pprint", "bisect", "heapq", "enum", "dataclasses", "typing", "threading", "subprocess",
      "logging", "traceback", "configparser", "html", "difflib", "array", "codecs", "secrets",
      "ipaddress", "unicodedata", "time"};
  for (const char* m : kModules) e.push_back({m, python_module(m)});
  return e;
}

int run(std::string& out) {
  std::vector<std::string> failures;
  for (const auto& entry : SELFTEST_MODULES()) {
    try {
      entry.load();
    } catch (const PythonError& e) {
      failures.push_back(entry.name + ": " + e.what());
    } catch (const std::exception& e) {
      failures.push_back(entry.name + ": " + kind_of(e) + ": " + e.what());
    }
  }
  try {
    std::string err =
        scripting::try_run("import zoneinfo\nzoneinfo.ZoneInfo('America/Sao_Paulo')\n");
    if (!err.empty()) failures.push_back("zoneinfo America/Sao_Paulo: " + err);
  } catch (const std::exception& e) {
    failures.push_back("zoneinfo America/Sao_Paulo: " + kind_of(e) + ": " + e.what());
  }
  out = failures.empty() ? "SELFTEST OK\n" : "SELFTEST FALHOU\n";
  for (const auto& f : failures) out += " - " + f + "\n";
  return failures.empty() ? 0 : 1;
}

}  // namespace ox::startup::selftest

#include "orvantix/base/features.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "orvantix/base/text.hpp"

namespace ox::features {

bool criar_com_ia() {
  const char* v = std::getenv("ORVANTIX_CRIAR_COM_IA");
  return text::strip(v ? v : "") != "0";
}

Json listing() {
  Json out = Json::object();
  out["criar_com_ia"] = criar_com_ia();
  return out;
}

}  // namespace ox::features

#include "orvantix/http/response.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "orvantix/base/error.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/base/json.hpp"

namespace ox::http {

namespace {
constexpr std::string_view kJson = "application/json";
}

Response Response::json(const Json& value, int status) {
  return json_text(ox::json::dump_compact(value), status);
}

Response Response::json_text(std::string text, int status) {
  Response r(status);
  r.headers_.add("content-type", std::string(kJson));
  r.body_ = std::move(text);
  return r;
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response r(status);
  r.headers_.add("content-type", std::move(content_type));
  r.body_ = std::move(body);
  return r;
}

Response Response::html(std::string body, int status) {
  return text(std::move(body), status, "text/html; charset=utf-8");
}

Response Response::bytes(std::string body, std::string content_type, int status) {
  return text(std::move(body), status, std::move(content_type));
}

Response Response::file(std::filesystem::path path, std::string content_type) {
  Response r(200);
  r.headers_.add("content-type", content_type.empty() ? content_type_for(path) : std::move(content_type));
  r.kind_ = Kind::file;
  r.file_ = path.string();
  return r;
}

Response Response::redirect(std::string location, int status) {
  Response r(status);
  r.headers_.add("location", std::move(location));
  return r;
}

Response Response::stream(ChunkSource source, std::string content_type, int status) {
  Response r(status);
  r.headers_.add("content-type", std::move(content_type));
  r.kind_ = Kind::stream;
  r.chunks_ = std::move(source);
  return r;
}

Response Response::error(int status, std::string_view code, std::string_view message) {
  Json body = Json::object();
  body["detail"] = Json{{"code", std::string(code)}, {"message", std::string(message)}};
  return json(body, status);
}

Response Response::from_error(const ox::Error& e) {
  if (const auto* v = dynamic_cast<const ValidationError*>(&e)) {
    Json body = Json::object();
    body["detail"] = v->problems();
    return json(body, 422);
  }
  if (const auto* h = dynamic_cast<const HttpError*>(&e)) {
    Json body = Json::object();
    body["detail"] = h->detail();
    return json(body, h->http_status());
  }
  return error(e.http_status(), e.code(), e.message());
}

void Response::set_body(std::string body) {
  kind_ = Kind::buffer;
  file_.clear();
  chunks_ = nullptr;
  body_ = std::move(body);
}

std::string content_type_for(const std::filesystem::path& path) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array kTypes{
      Entry{".html", "text/html; charset=utf-8"},
      Entry{".htm", "text/html; charset=utf-8"},
      Entry{".css", "text/css; charset=utf-8"},
      Entry{".js", "text/javascript; charset=utf-8"},
      Entry{".mjs", "text/javascript; charset=utf-8"},
      Entry{".json", "application/json"},
      Entry{".map", "application/json"},
      Entry{".txt", "text/plain; charset=utf-8"},
      Entry{".csv", "text/csv; charset=utf-8"},
      Entry{".xml", "application/xml"},
      Entry{".svg", "image/svg+xml"},
      Entry{".png", "image/png"},
      Entry{".jpg", "image/jpeg"},
      Entry{".jpeg", "image/jpeg"},
      Entry{".gif", "image/gif"},
      Entry{".webp", "image/webp"},
      Entry{".ico", "image/x-icon"},
      Entry{".bmp", "image/bmp"},
      Entry{".woff", "font/woff"},
      Entry{".woff2", "font/woff2"},
      Entry{".ttf", "font/ttf"},
      Entry{".otf", "font/otf"},
      Entry{".wasm", "application/wasm"},
      Entry{".pdf", "application/pdf"},
      Entry{".zip", "application/zip"},
      Entry{".gz", "application/gzip"},
      Entry{".mp3", "audio/mpeg"},
      Entry{".mp4", "video/mp4"},
      Entry{".webm", "video/webm"},
      Entry{".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      Entry{".cer", "application/pkix-cert"},
      Entry{".crt", "application/x-x509-ca-cert"},
      Entry{".cmd", "text/plain; charset=utf-8"},
  };
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& e : kTypes) {
    if (e.ext == ext) return std::string(e.type);
  }
  return "application/octet-stream";
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

}  // namespace ox::http

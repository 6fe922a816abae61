#pragma once
// What a handler answers: a status, header fields and a body that is either
// held in memory, a file sent from disk, or a stream of chunks.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/async/asio.hpp"
#include "orvantix/http/headers.hpp"

namespace ox {
class Error;
}

namespace ox::http {

using Json = nlohmann::ordered_json;

class Response {
 public:
  enum class Kind { buffer, file, stream };
  // Called until it gives nullopt; each text is sent as one chunk.
  using ChunkSource = std::function<asio::awaitable<std::optional<std::string>>()>;

  Response() = default;
  explicit Response(int status) : status_(status) {}

  // JSON body (compact writer), content-type application/json.
  static Response json(const Json& value, int status = 200);
  // A body that is already JSON text.
  static Response json_text(std::string text, int status = 200);
  static Response text(std::string body, int status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response html(std::string body, int status = 200);
  static Response bytes(std::string body, std::string content_type, int status = 200);
  // The file as it is on disk when the answer is sent; the content type from
  // the extension unless given. A file that cannot be opened then answers 404.
  static Response file(std::filesystem::path path, std::string content_type = {});
  static Response redirect(std::string location, int status = 307);
  // Sent with chunked transfer coding.
  static Response stream(ChunkSource source, std::string content_type, int status = 200);
  // {"detail": {"code": code, "message": message}}
  static Response error(int status, std::string_view code, std::string_view message);
  // The answer for an error leaving a handler or a check: HttpError and
  // ValidationError with their own detail, any other ox::Error with its code,
  // message and status.
  static Response from_error(const ox::Error& error);

  int status() const { return status_; }
  void set_status(int status) { status_ = status; }
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }
  void set_header(std::string name, std::string value) { headers_.set(std::move(name), std::move(value)); }

  Kind kind() const { return kind_; }
  // The body of a buffered answer.
  const std::string& body() const { return body_; }
  std::string& body() { return body_; }
  // Makes the answer a buffered one with this body.
  void set_body(std::string body);
  std::filesystem::path file_path() const { return file_; }
  const ChunkSource& chunks() const { return chunks_; }

 private:
  int status_ = 200;
  Headers headers_;
  Kind kind_ = Kind::buffer;
  std::string body_;
  std::string file_;  // a plain string: responses move often, paths re-split on every move
  ChunkSource chunks_;
};

// Content type for a file name's extension ("application/octet-stream" when
// unknown); texts get "; charset=utf-8".
std::string content_type_for(const std::filesystem::path& path);

// Reason phrase of a status ("Not Found"); "Unknown" when none.
std::string_view reason_phrase(int status);

}  // namespace ox::http

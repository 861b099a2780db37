// How a route answers: a response writer, and the buffered response that the
// adapter turns into one message for the host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sdk/http/header.h"

namespace sdk::resource {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response's headers. Changes reach the caller until the route returns.
  virtual http::Header& header() = 0;
  // Sets the status unless it is already fixed; the first call fixes it.
  virtual void WriteHeader(int status) = 0;
  // Appends bytes to the body, fixing the status at 200 if not yet fixed.
  // Never fails; returns the number of bytes taken.
  virtual size_t Write(std::string_view bytes) = 0;
  // As Write, for bytes the caller no longer needs: a writer may take them
  // over instead of copying, so a large answer is held only once.
  virtual size_t WriteOwned(std::string bytes) { return Write(bytes); }
};

// Holds the whole answer in memory; nothing leaves before the route returns.
class BufferedResponse final : public ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override;
  size_t Write(std::string_view bytes) override;
  size_t WriteOwned(std::string bytes) override;

  int status() const noexcept { return status_; }
  bool statusFixed() const noexcept { return fixed_; }
  const std::string& body() const noexcept { return body_; }
  const http::Header& headers() const noexcept { return header_; }

  // Hands over the body and headers once the route is done.
  std::string TakeBody() noexcept { return std::move(body_); }
  http::Header TakeHeader() noexcept { return std::move(header_); }

 private:
  int status_ = 200;
  bool fixed_ = false;
  http::Header header_;
  std::string body_;
};

}  // namespace sdk::resource

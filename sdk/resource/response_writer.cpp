#include "sdk/resource/response_writer.h"

namespace sdk::resource {

void BufferedResponse::WriteHeader(int status) {
  if (fixed_) return;
  status_ = status;
  fixed_ = true;
}

size_t BufferedResponse::Write(std::string_view bytes) {
  if (!fixed_) WriteHeader(200);
  body_.append(bytes);
  return bytes.size();
}

size_t BufferedResponse::WriteOwned(std::string bytes) {
  if (!body_.empty()) return Write(bytes);
  if (!fixed_) WriteHeader(200);
  const size_t n = bytes.size();
  body_ = std::move(bytes);
  return n;
}

}  // namespace sdk::resource

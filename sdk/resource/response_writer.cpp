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

}  // namespace sdk::resource

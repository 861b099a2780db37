// The two answer forms every route uses.
#pragma once

#include <string>
#include <string_view>

#include "sdk/resource/response_writer.h"

namespace sdk::resource {

// Plain-text error: "Content-Type" "text/plain; charset=utf-8" (replacing
// earlier values), "X-Content-Type-Options" "nosniff", the status, and the
// message followed by a line feed.
void WriteError(ResponseWriter& w, std::string_view message, int status);

// JSON success: adds "Content-Type" "application/json" and writes the body
// in one write; the status is 200 unless the route fixed another.
void WriteJSON(ResponseWriter& w, std::string_view body);
// The same for a body the caller is done with, which the writer may take over.
void WriteJSONOwned(ResponseWriter& w, std::string body);

}  // namespace sdk::resource

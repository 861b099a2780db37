// Errors of the outbound client that callers may want to recognise.
#pragma once

#include "sdk/core/result.h"

namespace sdk::httpclient {

// "http: response body too large": the cause inside the error a body read
// returns once the response limit is reached (check with Error::Is).
const Error& ErrResponseTooLarge();

}  // namespace sdk::httpclient

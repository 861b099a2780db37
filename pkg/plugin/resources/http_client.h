// The process's one outbound client towards the upstream service, created
// on first use and shared by every app instance.
#pragma once

#include <memory>
#include <mutex>

#include "sdk/core/result.h"
#include "sdk/httpclient/client.h"

namespace plugin {

extern std::once_flag httpClientOnce;
// Written once under httpClientOnce, read-only afterwards.
extern std::shared_ptr<sdk::httpclient::Client> httpClient;
extern sdk::Error httpClientErr;

// Creates the client the first time; returns the creation error, or an
// empty error once the client exists.
sdk::Error initHTTPClient();

// Tests only: makes initHTTPClient's outcome the given client and error,
// as if the creation had produced them.
void setHTTPClientForTesting(std::shared_ptr<sdk::httpclient::Client> client, sdk::Error err);

}  // namespace plugin

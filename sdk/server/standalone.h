// Running under a debugger while the host still "starts" the plugin: the
// program started by hand with -standalone serves on a loopback TCP address
// and records it beside the plugin's manifest; the copy the host starts
// (the locator) finds that record and points the host at it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/core/result.h"
#include "sdk/server/server.h"

namespace sdk::server {

// "GF_PLUGIN_GRPC_ADDRESS_<ID>": the id upper-cased, '-' as '_'.
std::string StandaloneAddressVariable(std::string_view pluginId);

// The plugin folder: from `start` (its parent when named "pkg", its "dist"
// subfolder when there is one) down to the first plugin.json whose "id" is
// the plugin id. The walk does not enter folders of other users, and the
// folder found must pass CheckPluginDir.
Result<std::filesystem::path> FindPluginDir(std::string_view pluginId,
                                            const std::filesystem::path& start);

// A folder the standalone server may write its files into: owned by the
// effective user and not writable by others (group write is allowed: with
// a group per user, the usual umask 002 gives every folder of a developer
// group write).
Error CheckPluginDir(const std::filesystem::path& dir);

// Writes `content` into a new file (mode 0600) and renames it to `path`,
// replacing whatever is there without writing through it.
Error WriteFileReplacing(const std::filesystem::path& path, const std::string& content);

// Serves standalone until SIGINT or SIGTERM; writes standalone.txt and
// pid.txt (mode 0600) in the plugin folder and removes them when it stops.
// Other copies of the plugin are left alone: the host restarts its own copy
// when the developer stops it.
Result<StopOutcome> RunStandalone(std::string_view pluginId, const ServeOptions& options);

// The address a standalone server announced, when the host-started copy
// should point the host at it: the address variable, or standalone.txt
// beside the executable while pid.txt (if any) names a live process.
std::optional<std::string> LocateStandalone(std::string_view pluginId,
                                            const std::filesystem::path& executableDir);

// Writes "1|2|tcp|<address>|grpc" and then every 10 s a line telling the
// address, forever.
[[noreturn]] void RunLocator(const std::string& address);

}  // namespace sdk::server

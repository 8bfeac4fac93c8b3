#pragma once
// Commands of the agreement screen and the About dialog. The resource folder holds the installed
// texts; the application data folder holds the acceptance record. Either may be unknown.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrivon::commands {

using Answer = std::expected<nlohmann::ordered_json, std::string>;

// {accepted, text}: whether the stored acceptance is for the current agreement text. Never fails.
Answer eula_state(const std::optional<std::filesystem::path>& resource_dir,
                  const std::optional<std::filesystem::path>& app_data_dir);

// Records the acceptance of the current agreement text at `now`; answers null.
Answer eula_accept(const std::optional<std::filesystem::path>& resource_dir,
                   const std::optional<std::filesystem::path>& app_data_dir,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// {version, third_party, rtklib_license, eula}. Never fails.
Answer legal_notices(const std::optional<std::filesystem::path>& resource_dir);

}  // namespace kestrivon::commands

#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tessik {

// Reads a whole file; the error is the errno of the failing call.
std::expected<std::string, int> readWhole(const std::filesystem::path& path);

}  // namespace tessik

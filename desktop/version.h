// The version text in the window title, and the repository root that the brand image
// search uses too. Nothing is cached.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trayvane {

// The parent of the desktop library's folder, absolute and normalised (a root stays itself).
std::filesystem::path _repo_root();

// The version: the build stamp, else the "version:" line of pubspec.yaml in the repository
// root, else "0.0.0". Never fails; never empty.
std::string get_buildstamp();

// get_buildstamp with its sources given: the build stamp (empty: none) and how to find
// the repository root (an error there gives "0.0.0").
std::string _version_text(std::string_view buildstamp, const std::function<std::filesystem::path()>& repo_root);

// The cleaned value of the first "version:" line of the project file in `repo_root`;
// nothing when there is no such file or line, it cleans to nothing, or reading fails.
std::optional<std::string> _project_file_version(const std::filesystem::path& repo_root);

}  // namespace trayvane

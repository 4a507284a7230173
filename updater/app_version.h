#pragma once
// The updater's own file version (what the version resource holds on Windows).
#include <cstdint>

constexpr uint16_t APP_VERSION_MAJOR = 1;
constexpr uint16_t APP_VERSION_MINOR = 0;
constexpr uint16_t APP_VERSION_BUILD = 0;
constexpr uint16_t APP_VERSION_REVISION = 1;

#pragma once

#include <array>
#include <string_view>

// The texts of the native menu in its two languages.

namespace lorvane::menu {

// Exactly the two bytes "fa" select Persian; every other code is English.
inline bool is_persian(std::string_view locale) { return locale == "fa"; }

using Labels = std::array<std::string_view, 35>;

// Both tables share one index order; every index is used once by the menu.
extern const Labels LABELS_EN;
extern const Labels LABELS_FA;

inline const Labels& labels_for(std::string_view locale) { return is_persian(locale) ? LABELS_FA : LABELS_EN; }

}  // namespace lorvane::menu

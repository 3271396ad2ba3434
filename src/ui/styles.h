// The screens' styles, made once for the terminal's colour support.
#pragma once

#include "tui/style.h"

namespace zl::ui {

struct Styles {
  explicit Styles(tui::ColorProfile p);
  tui::Style title, code, success, error, dim, selected, normal;
};

}  // namespace zl::ui

// The screens' styles.
#include "ui/styles.h"

namespace zl::ui {

// The colours are 256-colour palette numbers written as strings. The code style's two cells of
// padding on each side frame the pairing code on the sending screen.
Styles::Styles(tui::ColorProfile p)
    : title(p), code(p), success(p), error(p), dim(p), selected(p), normal(p) {
  title.Bold().Foreground("39");
  code.Bold().Foreground("212").Background("236").Padding(0, 2, 0, 2);
  success.Foreground("42");
  error.Foreground("196");
  dim.Foreground("245");
  selected.Bold().Foreground("212");
  normal.Foreground("252");
}

}  // namespace zl::ui

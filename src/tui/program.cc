#include "tui/program.h"

namespace zl::tui {

struct Program::Impl {
  Model& model;
  ProgramOptions opts;
};

Program::Program(Model& model, ProgramOptions opts)
    : impl_(std::make_unique<Impl>(Impl{model, opts})) {}
Program::~Program() = default;

Result<RunEnd> Program::Run() { return fail(ErrorKind::kOther, "terminal: not implemented yet"); }
bool Program::Send(Msg) { return false; }
void Program::Quit() {}

}  // namespace zl::tui

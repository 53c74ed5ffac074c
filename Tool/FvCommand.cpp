#include "Commands.h"

namespace pei::tool {

void AddFvCommand(CLI::App& App, CommandContext& Context) {
  (void)App;
  (void)Context;
}

}  // namespace pei::tool

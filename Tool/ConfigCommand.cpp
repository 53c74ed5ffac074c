#include "Commands.h"

namespace pei::tool {

void AddConfigCommand(CLI::App& App, CommandContext& Context) {
  (void)App;
  (void)Context;
}

}  // namespace pei::tool

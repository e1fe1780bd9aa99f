// cardread: reads identity cards without a window and prints them as JSON.
#include <string>
#include <vector>

#include "cli/Diagnostics.h"
#include "cli/Program.h"
#include "cli/Stop.h"

namespace {

// .preinit_array runs after the dynamic loader has loaded and relocated the
// libraries, and before their constructors and ours: the earliest a program
// can act. What comes before it is the loader's own time (README).
void TakeSignalsFirst(int, char**, char**) { cardreader::cli::TakeSignalsInHand(); }

[[gnu::section(".preinit_array"), gnu::used]] void (*const takeSignalsFirst)(int, char**, char**) = &TakeSignalsFirst;

}  // namespace

int main(int argc, char* argv[]) {
    const int status = cardreader::cli::RunProgram(std::vector<std::string>(argv + 1, argv + argc));
    cardreader::cli::FlushDiagnostics();
    return status;
}

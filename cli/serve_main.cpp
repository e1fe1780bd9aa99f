// cardread-serve: cardread with --serve, which cardread hands over to.
#include <string>
#include <vector>

#include "cli/Program.h"
#include "cli/Serve.h"

int main(int argc, char* argv[]) {
    return cardreader::cli::RunProgram(std::vector<std::string>(argv + 1, argv + argc), &cardreader::cli::Serve);
}

// cardread: reads identity cards without a window and prints them as JSON.
#include <string>
#include <vector>

#include "cli/Program.h"

int main(int argc, char* argv[]) { return cardreader::cli::RunProgram(std::vector<std::string>(argv + 1, argv + argc)); }

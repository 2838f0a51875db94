#include "cli/entry.hpp"

int main(int argc, char** argv) { return cli::runMain(argc, argv); }

// fvtool: lists and edits firmware images (volumes, FFS files, sections).
#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
    return fvtool::Main(argc, argv, std::cout, std::cerr);
}

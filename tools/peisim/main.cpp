// peisim: boots the module on an emulated board and shows what it did.
#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
    return peisim::Main(argc, argv, std::cout, std::cerr);
}

// The drive set-up helper program (see drive/linux/setup_helper.hpp).
#include "drive/linux/setup_helper.hpp"

int main(int argc, char** argv) { return lv::setup_helper::run(argc, argv); }

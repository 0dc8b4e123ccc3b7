/*
 * Passes a default argument to run_program and returns its result as exit status.
 */
#include "program/program.hpp"

int main() { return lv::run_program({}); }

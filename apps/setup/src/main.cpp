// The setup program: one subcommand per run, its outcome in the result file and the exit code.

#include "setup_program.hpp"

int main(int argc, char** argv) { return kestrova::setup::setup_program(argc, argv); }

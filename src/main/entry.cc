/*
 * Hands the process to program_main, which never returns.
 */
#include "main/program.h"

int main() { qrvl::session::program_main(); }

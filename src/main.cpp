/*
 * Hands the command line to run_tarnwick and returns its exit status.
 */
#include "shell/startup.h"

int main(int argc, char** argv) { return tarnwick::run_tarnwick(argc, argv); }

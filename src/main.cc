// Entry point: hands the arguments (without the program name) to run().
#include "entry.h"

int main(int argc, char** argv) { return tavik::runMain(argc, argv); }

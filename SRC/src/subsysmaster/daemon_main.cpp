#include "master.h"

int main(int argc, char** argv) { return master::run(argc, argv); }

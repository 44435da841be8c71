// Entry point of the braidhub daemon; everything else lives in braidhub_core.
#include "runtime/startup.h"

int main(int argc, char **argv) { return braidhub_main(argc, argv); }

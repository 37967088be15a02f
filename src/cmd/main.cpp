#include "cmd/root.h"

int main(int argc, char** argv) { return vireon::cmd::Main(argc, argv); }

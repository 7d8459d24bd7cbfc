#include "server/entry.hpp"

int main(int argc, char** argv) { return kestrio::server::engine_main(argc, argv); }

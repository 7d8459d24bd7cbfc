#include "shell/app.hpp"

int main(int argc, char** argv) { return kestrio::shell::run(argc, argv); }

#include "window/run.hpp"

int main(int argc, char** argv) { pz::app::run(argc, argv); }

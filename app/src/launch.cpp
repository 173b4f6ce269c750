// Placeholder until the launch handling lands.
#include "launch.hpp"

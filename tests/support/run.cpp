#include "tests/support/run.hpp"

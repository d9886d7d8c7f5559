// Option parser (being written).
#include "cli/flags.h"

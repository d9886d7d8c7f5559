#include "resolve/wire.h"

#include "resolve/engine.h"

#include "resolve/check.h"

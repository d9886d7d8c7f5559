#include "resolve/resolver_address.h"

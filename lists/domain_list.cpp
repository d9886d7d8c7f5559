#include "lists/domain_list.h"

#include "resolve/batch.h"
namespace orvane { int processDomains(std::span<const std::string_view>, const Config &) { return 0; } }

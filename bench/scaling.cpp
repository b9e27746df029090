#include "figures.h"
namespace bench {
void scaling(const Config&, Table&) {}
}  // namespace bench

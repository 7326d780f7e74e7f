#include "app/ApplicationUi.h"

namespace qb {

void installApplicationUi() {}

}  // namespace qb

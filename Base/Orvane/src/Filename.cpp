#include "kyOS/Filename.h"

namespace kyOS {

char Filename::separator() { return '/'; }

} // namespace kyOS

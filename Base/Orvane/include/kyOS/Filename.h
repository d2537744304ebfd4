// kyOS::Filename: path conventions of the running system.
#ifndef KYOS_FILENAME_H
#define KYOS_FILENAME_H

#include "orvane_api.h"

namespace kyOS {

class ORVANE_API Filename {
public:
  static char separator(); // '/'
};

} // namespace kyOS

#endif

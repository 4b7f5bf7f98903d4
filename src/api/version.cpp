// The library's version.
#include "qz.h"

const char* qz_version_string(void) { return QZ_VERSION_STRING; }

#include "dt_io.h"

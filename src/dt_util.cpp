#include "dt_util.h"

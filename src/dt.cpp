#include "dt.h"

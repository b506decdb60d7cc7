#include "info.h"

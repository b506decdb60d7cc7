#include "dl.h"

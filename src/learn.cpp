#include "learn.h"

#include "gen_io.h"

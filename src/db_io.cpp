#include "db_io.h"

#include "strcmpl.h"

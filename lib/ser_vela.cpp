#include "ser_vela_internal.h"

#include "quorlane.h"

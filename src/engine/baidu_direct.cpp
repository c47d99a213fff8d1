#include "engine/baidu_direct.h"

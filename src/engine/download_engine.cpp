#include "engine/download_engine.h"

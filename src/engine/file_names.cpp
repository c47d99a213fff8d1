#include "engine/file_names.h"
